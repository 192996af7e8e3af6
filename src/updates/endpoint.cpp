/*
 * Turns an endpoint template and this build's platform into the URL and target names an update
 * lookup uses, and parses URLs with a readable reason for failure. The operating system,
 * architecture and package kind are fixed at compile time, and the shorter target_names overload
 * passes them to the longer one. Substitution works on plain text and does not check the result,
 * so a malformed URL shows up only once parse_url or another parser reads it. Nothing here keeps
 * state, so calls may come in any order.
 */
#include "updates/endpoint.hpp"

#include "ormi/build_settings.hpp"
#include "platform/url/url.hpp"

namespace ormi::updates {
namespace {

// The search resumes after the inserted text, so a value that contains the placeholder itself is
// not expanded again and the loop ends. The placeholder must not be empty, since an empty one
// matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string_view os_name() { return "linux"; }

std::string_view arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "powerpc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loongarch64";
#else
#error "unknown target architecture: add its name here"
#endif
}

std::string_view package_kind() { return ormi::build::package_kind; }

std::optional<std::string_view> installer_name(std::string_view kind) {
  if (kind == "appimage") return std::string_view("appimage");
  if (kind == "deb") return std::string_view("deb");
  if (kind == "rpm") return std::string_view("rpm");
  return std::nullopt;
}

std::vector<std::string> target_names(const std::optional<std::string>& target, std::string_view os,
                                      std::string_view arch, std::string_view kind) {
  // A given target stands alone, with no platform names added as fallbacks.
  if (target) return {*target};
  std::string base = std::string(os) + "-" + std::string(arch);
  std::vector<std::string> names;
  // The more specific name comes first: linux, x86_64 and deb give "linux-x86_64-deb", then
  // "linux-x86_64". A kind that installer_name does not know leaves just the second.
  if (auto installer = installer_name(kind)) names.push_back(base + "-" + std::string(*installer));
  names.push_back(std::move(base));
  return names;
}

std::vector<std::string> target_names(const std::optional<std::string>& target) {
  return target_names(target, os_name(), arch_name(), package_kind());
}

std::string encode_version_for_url(std::string_view version) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(version.size());
  for (char ch : version) {
    auto c = static_cast<unsigned char>(ch);
    // A plus becomes %2B, so 1.2.0+5 gives 1.2.0%2B5. Spaces and percent signs pass through
    // unchanged. The unsigned copy keeps bytes from 0x80 up from giving a negative index into the
    // hex digits.
    if (c < 0x20 || c == 0x7f || c == '+' || c >= 0x80) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string substitute_endpoint(std::string_view endpoint, const EndpointValues& values) {
  std::string version = encode_version_for_url(values.current_version);
  std::string url(endpoint);
  // Placeholders are matched with their braces percent-encoded, in upper-case hex only, as well as
  // literal. Only the version is encoded; the other values go in as they are.
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(url, "%7B%7Btarget%7D%7D", values.target);
  replace_all(url, "%7B%7Barch%7D%7D", values.arch);
  replace_all(url, "%7B%7Bbundle_type%7D%7D", values.bundle_type);
  replace_all(url, "{{current_version}}", version);
  replace_all(url, "{{target}}", values.target);
  replace_all(url, "{{arch}}", values.arch);
  replace_all(url, "{{bundle_type}}", values.bundle_type);
  return url;
}

}  // namespace ormi::updates

// --- URL reading ------------------------------------------------------------
namespace ormi::updates {
namespace {

// Whether `input` starts with a scheme ("https:"), after the leading C0
// controls and spaces that the URL parser strips (tabs and newlines inside
// are removed by it as well).
bool has_scheme(std::string_view input) {
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (i == text.size() || !alpha(text[i])) return false;
  while (++i < text.size()) {
    char c = text[i];
    if (c == ':') return true;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

// has_scheme only picks the message after parsing has failed: "example.com/x" stops at the slash
// and counts as relative, while "localhost:80" counts as having a scheme.
shellkit::Result<ParsedUrl> parse_url(std::string_view text) {
  auto url = shellkit::url::parse(text);
  if (!url) {
    // The parser reports failure without a reason; the one failure worth
    // naming apart is a text without a scheme, which has no base to resolve
    // against here.
    return shellkit::fail(has_scheme(text) ? "invalid URL" : "relative URL without a base");
  }
  return ParsedUrl{url->href(), url->scheme()};
}

}  // namespace ormi::updates
