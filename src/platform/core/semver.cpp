/*
 * Parses, prints and orders semantic versions. parse_version() walks the numeric core with one
 * position that read_number() and expect_dot() advance, then splits what is left at the first '+'
 * and gives each side to read_identifiers(). The first failure leaves through TRY with its
 * message. Ordering goes from the numeric core to the pre-release and last to the build metadata,
 * with both identifier lists compared by the same code.
 */
#include "platform/core/semver.hpp"

#include <algorithm>
#include <limits>

namespace shellkit {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

std::string quoted(char c) {
  // Bytes outside printable ASCII appear in hex, so a newline in the input reads "byte 0x0A" and
  // cannot break up the message. The cast is needed because char may be signed, which would make
  // bytes from 0x80 up negative.
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    static constexpr char hex[] = "0123456789ABCDEF";
    auto u = static_cast<unsigned char>(c);
    return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
  }
  return std::string("'") + c + "'";
}

// Reads one numeric core part starting at `pos`; advances `pos`.
shellkit::Result<std::uint64_t> read_number(std::string_view text, std::size_t& pos, const char* what) {
  std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  if (pos == start) {
    if (pos == text.size()) return shellkit::fail(std::string("unexpected end of input while parsing ") + what);
    return shellkit::fail("unexpected character " + quoted(text[pos]) + " while parsing " + what);
  }
  std::string_view digits = text.substr(start, pos - start);
  // A lone "0" is a valid number; "01" and "00" are not.
  if (digits.size() > 1 && digits[0] == '0') {
    return shellkit::fail(std::string("invalid leading zero in ") + what);
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. With
    // value at 1844674407370955161, a next digit of 5 still fits and gives exactly the maximum,
    // while 6 lowers the bound to 1844674407370955160 and fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return shellkit::fail(std::string("value of ") + what + " exceeds the largest supported number");
    }
    value = value * 10 + d;
  }
  return value;
}

shellkit::Status expect_dot(std::string_view text, std::size_t& pos, const char* after) {
  if (pos == text.size()) return shellkit::fail(std::string("unexpected end of input after ") + after);
  if (text[pos] != '.') {
    return shellkit::fail("unexpected character " + quoted(text[pos]) + " after " + after);
  }
  ++pos;
  return {};
}

// Splits `text` on dots into identifiers; numeric pre-release identifiers may
// not carry leading zeros, build identifiers may.
shellkit::Result<std::vector<std::string>> read_identifiers(std::string_view text, bool pre_release) {
  const char* what = pre_release ? "pre-release identifier" : "build metadata identifier";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches "a..b", a trailing dot, and a bare "1.0.0-" or "1.0.0+", where the whole list is one
    // empty identifier.
    if (id.empty()) return shellkit::fail(std::string("empty ") + what);
    for (char c : id) {
      if (!is_identifier_char(c)) return shellkit::fail("unexpected character " + quoted(c) + " in " + what);
    }
    // Only purely numeric identifiers are held to this: "01" fails, while "0" and "01a" pass.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return shellkit::fail(std::string("invalid leading zero in ") + what);
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers without leading zeros compare by length, then text.
std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
  // Stops before the last digit, so "000" becomes "0" and not an empty view.
  auto strip = [](std::string_view s) {
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  std::string_view sa = strip(a), sb = strip(b);
  // Working on the text puts no limit on the number of digits, where a conversion to an integer
  // could overflow. Without leading zeros the longer number is the larger, so "9" ranks below
  // "10".
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (int c = sa.compare(sb); c != 0) return c <=> 0;
  // Equal values still differ by their zeros, so "01" ranks above "1". This keeps the order total
  // and lets equality mean identical text.
  return a.size() <=> b.size();
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) return compare_numeric_text(a, b);
  // Exactly one side is numeric here, and it ranks lower whatever its value: "99" comes before
  // "a".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // Reached when the shared positions all tie, so "rc" ranks below "rc.1".
  return a.size() <=> b.size();
}

void append_joined(std::string& out, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += '.';
    out += ids[i];
  }
}

}  // namespace

shellkit::Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return shellkit::fail("empty string, expected a semver version");
  Version v;
  std::size_t pos = 0;
  auto major = TRY(read_number(text, pos, "major version number"));
  TRY(expect_dot(text, pos, "major version number"));
  auto minor = TRY(read_number(text, pos, "minor version number"));
  TRY(expect_dot(text, pos, "minor version number"));
  auto patch = TRY(read_number(text, pos, "patch version number"));
  v.major = major;
  v.minor = minor;
  v.patch = patch;

  std::string_view rest = text.substr(pos);
  if (rest.empty()) return v;
  if (rest[0] != '-' && rest[0] != '+') {
    return shellkit::fail("unexpected character " + quoted(rest[0]) + " after patch version number");
  }
  // A '+' cannot occur inside an identifier, so the first one starts the build metadata and a
  // second is rejected by read_identifiers(). A '-' after it belongs to the build: "1.0.0+a-b" has
  // no pre-release.
  std::size_t plus = rest.find('+');
  if (rest[0] == '-') {
    // In "-rc.1+5" the plus is at index 5, so four characters are taken after the hyphen: "rc.1".
    auto pre = TRY(read_identifiers(rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1), true));
    v.pre_release = std::move(pre);
  }
  if (plus != std::string_view::npos) {
    auto build = TRY(read_identifiers(rest.substr(plus + 1), false));
    v.build = std::move(build);
  }
  return v;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) {
    out += '-';
    append_joined(out, pre_release);
  }
  if (!build.empty()) {
    out += '+';
    append_joined(out, build);
  }
  return out;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_identifier_lists(a.pre_release, b.pre_release);
}

std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return compare_identifier_lists(a, b);
}

// The equality operator in the header rests on this, so 1.0.0+a and 1.0.0+b are unequal although
// compare_precedence() ties them.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  return compare_build(a.build, b.build);
}

}  // namespace shellkit
