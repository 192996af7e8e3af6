// ormi-url-tool: runs the URL parser on JSON lines, for comparison with other
// implementations of the URL Standard on the same inputs.
//
// Each line of standard input is one object {"input": "...", "base": "..."}
// ("base" may be absent or null). Each answer is one line: the URL API's
// href, origin, protocol, username, password, host, hostname, port,
// pathname, search and hash, or {"failure": true} when the base or the input
// does not parse. A line that is not such an object gets {"error": "..."}.
//
// Strings holding lone surrogate escapes ("\ud800") or raw invalid UTF-8 are
// read as a browser reads them into a URL: each such code point or byte
// sequence becomes U+FFFD.

#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/url/encoding.hpp"
#include "platform/url/url.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace url = shellkit::url;

bool is_hex(char c) { return url::detail::is_ascii_hex_digit(c); }

// The value of the \uXXXX escape at `i`, or -1.
long escape_at(const std::string& s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  for (std::size_t k = i + 2; k < i + 6; ++k)
    if (!is_hex(s[k])) return -1;
  return std::stol(s.substr(i + 2, 4), nullptr, 16);
}

// Replaces the escapes of unpaired surrogates with the escape of U+FFFD.
std::string repair_surrogate_escapes(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '\\' || i + 1 >= line.size()) {
      out += line[i++];
      continue;
    }
    long v = escape_at(line, i);
    if (v >= 0xD800 && v <= 0xDBFF) {
      long low = escape_at(line, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(line, i, 12);
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(line, i, 2);  // any other escape, including "\\"
      i += 2;
    }
  }
  return out;
}

Json error(std::string message) { return Json{{"error", std::move(message)}}; }

Json answer(const std::string& raw_line) {
  std::string line = raw_line;
  if (!url::detail::is_valid_utf8(line)) line = url::detail::scalar_values(line);
  Json request = Json::parse(repair_surrogate_escapes(line), nullptr, false);
  if (request.is_discarded() || !request.is_object()) return error("not a JSON object");
  auto input = request.find("input");
  if (input == request.end() || !input->is_string()) return error("\"input\" must be a string");
  auto base_field = request.find("base");
  std::optional<url::Url> base;
  if (base_field != request.end() && !base_field->is_null()) {
    if (!base_field->is_string()) return error("\"base\" must be a string or null");
    base = url::parse(base_field->get_ref<const std::string&>());
    if (!base) return Json{{"failure", true}};
  }
  auto parsed = url::parse(input->get_ref<const std::string&>(), base ? &*base : nullptr);
  if (!parsed) return Json{{"failure", true}};
  return Json{
      {"href", parsed->href()},         {"origin", parsed->origin()},
      {"protocol", parsed->protocol()}, {"username", parsed->username()},
      {"password", parsed->password()}, {"host", parsed->host()},
      {"hostname", parsed->hostname()}, {"port", parsed->port()},
      {"pathname", parsed->pathname()}, {"search", parsed->search()},
      {"hash", parsed->hash()},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::cerr << "usage: " << argv[0]
              << " < lines of {\"input\": \"...\", \"base\": \"...\"}\n"
                 "Writes one JSON object per line with the URL API's components, or "
                 "{\"failure\": true}.\n";
    return std::string_view(argv[1]) == "--help" ? 0 : 2;
  }
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::cout << answer(line).dump(-1, ' ', false, Json::error_handler_t::replace) << '\n'
              << std::flush;
  }
  return 0;
}
