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
#include "platform/url/tool/json_input.hpp"
#include "platform/url/url.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace url = shellkit::url;

Json error(std::string message) { return Json{{"error", std::move(message)}}; }

Json answer(const std::string& raw_line) {
  std::string line = raw_line;
  if (!url::detail::is_valid_utf8(line)) line = url::detail::scalar_values(line);
  Json request = Json::parse(url::tool::repair_surrogate_escapes(line), nullptr, false);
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
