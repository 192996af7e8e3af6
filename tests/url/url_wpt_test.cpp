// The web-platform-tests URL data (tests/url/wpt, copied unchanged from
// upstream) run against the parser the way the upstream harness runs it in a
// browser: urltestdata.json as the URL constructor test, toascii.json and
// IdnaTestV2.json as hosts of "https://<input>/x". Every object entry is one
// case; each failing case is reported with its input and base.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url/encoding.hpp"
#include "platform/url/tool/json_input.hpp"
#include "platform/url/url.hpp"

namespace {

namespace url = shellkit::url;
using Json = nlohmann::json;

Json load(const std::string& name) {
  std::ifstream in(std::string(ORMI_URL_WPT_DIR) + "/" + name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json data = Json::parse(url::tool::repair_surrogate_escapes(text), nullptr, false);
  if (data.is_discarded() || !data.is_array()) ADD_FAILURE() << name << " is not a JSON array";
  return data.is_array() ? data : Json::array();
}

std::string json_text(const Json& value) { return value.dump(-1, ' ', true); }

// application/x-www-form-urlencoded: the parser on a query, then the
// serializer, which is what URLSearchParams' toString() gives for a URL.
std::string search_params_string(std::string_view query) {
  std::string out;
  auto serialize = [&](std::string_view text) {
    static constexpr std::string_view unreserved = "*-._";
    for (unsigned char c : text) {
      if (c == ' ') out += '+';
      else if (url::detail::is_ascii_alphanumeric(c) || unreserved.find(static_cast<char>(c)) != unreserved.npos)
        out += static_cast<char>(c);
      else url::detail::percent_encode_byte(out, c);
    }
  };
  bool first = true;
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t end = std::min(query.find('&', start), query.size());
    std::string_view sequence = query.substr(start, end - start);
    start = end + 1;
    if (sequence.empty()) continue;
    std::size_t eq = sequence.find('=');
    std::string name(sequence.substr(0, eq)), value(eq == sequence.npos ? "" : sequence.substr(eq + 1));
    for (auto* part : {&name, &value}) {
      for (char& c : *part)
        if (c == '+') c = ' ';
      *part = url::detail::percent_decode(*part);
      if (!url::detail::is_valid_utf8(*part)) *part = url::detail::scalar_values(*part);
    }
    if (!first) out += '&';
    first = false;
    serialize(name);
    out += '=';
    serialize(value);
  }
  return out;
}

struct Tally {
  int passed = 0;
  int failed = 0;
  std::vector<std::string> failures;  // one line per failing case
  std::vector<std::string> failed_order;  // the input of each of them
  std::set<std::string> failed_inputs;
  void record(const Json& test, std::string problem) {
    if (problem.empty()) {
      ++passed;
    } else {
      ++failed;
      failures.push_back(std::move(problem));
      failed_order.push_back(test["input"].get<std::string>());
      failed_inputs.insert(failed_order.back());
    }
  }
  void report(std::string_view file) const {
    std::cout << file << ": " << passed << " passed, " << failed << " failed\n";
  }
};

// What differs between a parse of `input` and the expected components, or ""
// when it matches.
std::string url_case_problem(const Json& expected) {
  const std::string& input = expected["input"].get_ref<const std::string&>();
  std::optional<url::Url> base;
  const Json& base_field = expected["base"];
  std::optional<url::Url> parsed;
  if (base_field.is_string()) {
    base = url::parse(base_field.get_ref<const std::string&>());
    if (base) parsed = url::parse(input, &*base);
  } else {
    parsed = url::parse(input);
  }
  std::string where = "input " + json_text(expected["input"]) + " base " + json_text(base_field) + ": ";
  if (expected.value("failure", false)) return parsed ? where + "parsed as " + json_text(parsed->href()) : "";
  if (!parsed) return where + "failed to parse, expected " + json_text(expected["href"]);
  struct Field {
    const char* key;
    std::string actual;
  };
  const Field fields[] = {
      {"href", parsed->href()},         {"origin", parsed->origin()},   {"protocol", parsed->protocol()},
      {"username", parsed->username()}, {"password", parsed->password()}, {"host", parsed->host()},
      {"hostname", parsed->hostname()}, {"port", parsed->port()},       {"pathname", parsed->pathname()},
      {"search", parsed->search()},     {"hash", parsed->hash()},
  };
  std::string problem;
  for (const auto& f : fields) {
    auto want = expected.find(f.key);
    if (want == expected.end() || *want == f.actual) continue;
    problem += std::string(problem.empty() ? "" : ", ") + f.key + " " + json_text(f.actual) + " (expected " +
               json_text(*want) + ")";
  }
  if (auto want = expected.find("searchParams"); want != expected.end()) {
    std::string actual = search_params_string(parsed->query().value_or(""));
    if (*want != actual)
      problem += std::string(problem.empty() ? "" : ", ") + "searchParams " + json_text(actual) + " (expected " +
                 json_text(*want) + ")";
  }
  return problem.empty() ? "" : where + problem;
}

// toascii.json and IdnaTestV2.json: the host of "https://<input>/x".
std::string host_case_problem(const Json& test) {
  std::string input = test["input"].get<std::string>();
  // As the upstream harness does, code points that would end the host are
  // percent-encoded so that they reach the host parser.
  std::string encoded;
  for (char c : input) {
    if (c == ':' || c == '/' || c == '?' || c == '#' || c == '\\') url::detail::percent_encode_byte(encoded, static_cast<unsigned char>(c));
    else encoded += c;
  }
  auto parsed = url::parse("https://" + encoded + "/x");
  std::string where = "input " + json_text(test["input"]) + (test.contains("comment") ? " (" + test["comment"].get<std::string>() + ")" : "") + ": ";
  if (test["output"].is_null()) return parsed ? where + "host " + json_text(parsed->host()) + ", expected failure" : "";
  const std::string& output = test["output"].get_ref<const std::string&>();
  if (!parsed) return where + "failed to parse, expected host " + json_text(output);
  if (parsed->host() != output || parsed->hostname() != output || parsed->pathname() != "/x" ||
      parsed->href() != "https://" + output + "/x")
    return where + "href " + json_text(parsed->href()) + ", expected host " + json_text(output);
  return "";
}

Tally run_url_cases(const Json& data) {
  Tally tally;
  for (const auto& entry : data)
    if (entry.is_object()) tally.record(entry, url_case_problem(entry));
  return tally;
}

Tally run_host_cases(const Json& data, bool skip_empty_input) {
  Tally tally;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    // An empty input cannot be given as a host through "https://<input>/x".
    if (skip_empty_input && entry["input"] == "") continue;
    tally.record(entry, host_case_problem(entry));
  }
  return tally;
}

TEST(UrlWpt, UrlTestData) {
  Tally tally = run_url_cases(load("urltestdata.json"));
  tally.report("urltestdata.json");
  EXPECT_GT(tally.passed, 800);
  for (const auto& f : tally.failures) ADD_FAILURE() << f;
}

TEST(UrlWpt, ToAscii) {
  Tally tally = run_host_cases(load("toascii.json"), false);
  tally.report("toascii.json");
  EXPECT_GT(tally.passed, 40);
  for (const auto& f : tally.failures) ADD_FAILURE() << f;
}

// IdnaTestV2.json follows the newest Unicode version's IDNA mapping table;
// ICU's table is that of its own Unicode version. The cases that only pass
// with a newer table are listed in idna_newer_unicode.json; every other case
// must pass. A listed case that passes is reported so that the list can shrink.
TEST(UrlWpt, IdnaTestV2) {
  Tally tally = run_host_cases(load("IdnaTestV2.json"), true);
  tally.report("IdnaTestV2.json");
  std::ifstream in(std::string(ORMI_URL_TEST_DIR) + "/idna_newer_unicode.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json known = Json::parse(url::tool::repair_surrogate_escapes(text), nullptr, false);
  ASSERT_TRUE(known.is_object() && known.contains("inputs") && known["inputs"].is_array());
  std::set<std::string> listed;
  for (const auto& input : known["inputs"]) listed.insert(input.get<std::string>());
  int listed_failures = 0;
  for (std::size_t i = 0; i < tally.failures.size(); ++i) {
    if (listed.count(tally.failed_order[i])) ++listed_failures;
    else ADD_FAILURE() << tally.failures[i];
  }
  for (const auto& input : listed)
    if (!tally.failed_inputs.count(input))
      std::cout << "passes now, can leave idna_newer_unicode.json: " << json_text(input) << "\n";
  std::cout << listed_failures << " failing cases need a newer Unicode version's IDNA table\n";
  EXPECT_GE(tally.passed, 2546);  // what Node's URL passes (wpt_node_compare.mjs)
}

}  // namespace
