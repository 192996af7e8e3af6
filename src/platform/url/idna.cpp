// UTS #46 processing through ICU's UIDNA.
//
// What ICU does not do the way domain to ASCII needs, handled here:
//  - ICU always checks hyphens and DNS lengths; their errors are ignored.
//  - The Bidi rule (RFC 5893, section 2) is checked here rather than by ICU,
//    on the labels of a Bidi domain name (one with a character of Bidi class
//    R, AL or AN) that hold a non-ASCII code point. Labels of ASCII only are
//    left to the URL parser's own rules: "1.\u064A" is the host
//    "1.xn--mhb" (its "1" would fail the first condition), while a label
//    such as "a\u064A" (LTR with an Arabic letter) still fails.
//  - A label whose A-label decodes to something that itself starts with
//    "xn--" is invalid (as "xn--xn--a--gua" is); ICU before Unicode 15.1
//    does not check that.

#include "platform/url/idna.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace shellkit::url::detail {

namespace {

struct IdnaDeleter {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The processor with CheckJoiners and nontransitional processing, without
// STD3 rules (and without ICU's CheckBidi, see above). It is created once and
// never changed, and ICU allows one instance to be used from many threads.
// Null when ICU cannot provide it (missing data): then no such domain parses.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaDeleter> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
    if (U_FAILURE(status)) idna = nullptr;
    return std::unique_ptr<UIDNA, IdnaDeleter>(idna);
  }();
  return instance.get();
}

// The errors of CheckHyphens and VerifyDnsLength, which are off.
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

using Convert = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// Runs one of ICU's whole-domain conversions; std::nullopt on an error that counts.
std::optional<std::string> convert(Convert function, std::string_view text) {
  const UIDNA* idna = uts46();
  if (!idna || text.size() > static_cast<std::size_t>(INT32_MAX / 8)) return std::nullopt;
  // An A-label is at most a few times longer than its code points; ICU says
  // how much room it needs when this is not enough.
  std::string out(text.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t written = function(idna, text.data(), static_cast<int32_t>(text.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::nullopt;
}

std::vector<UCharDirection> directions(std::string_view label) {
  std::vector<UCharDirection> out;
  const auto* s = reinterpret_cast<const uint8_t*>(label.data());
  const auto length = static_cast<int32_t>(label.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? U_OTHER_NEUTRAL : u_charDirection(c));
  }
  return out;
}

bool in(UCharDirection d, std::initializer_list<UCharDirection> set) {
  for (UCharDirection x : set)
    if (d == x) return true;
  return false;
}

// The six conditions of the Bidi rule for one label of a Bidi domain name.
bool satisfies_bidi_rule(const std::vector<UCharDirection>& d) {
  if (d.empty()) return true;
  const bool rtl = in(d[0], {U_RIGHT_TO_LEFT, U_RIGHT_TO_LEFT_ARABIC});
  if (!rtl && d[0] != U_LEFT_TO_RIGHT) return false;  // 1
  std::size_t end = d.size();
  while (end > 0 && d[end - 1] == U_DIR_NON_SPACING_MARK) --end;
  if (end == 0) return false;
  const UCharDirection last = d[end - 1];
  if (rtl) {
    bool en = false, an = false;
    for (UCharDirection x : d) {
      if (!in(x, {U_RIGHT_TO_LEFT, U_RIGHT_TO_LEFT_ARABIC, U_ARABIC_NUMBER, U_EUROPEAN_NUMBER,
                  U_EUROPEAN_NUMBER_SEPARATOR, U_COMMON_NUMBER_SEPARATOR, U_EUROPEAN_NUMBER_TERMINATOR,
                  U_OTHER_NEUTRAL, U_BOUNDARY_NEUTRAL, U_DIR_NON_SPACING_MARK}))
        return false;  // 2
      en |= x == U_EUROPEAN_NUMBER;
      an |= x == U_ARABIC_NUMBER;
    }
    if (!in(last, {U_RIGHT_TO_LEFT, U_RIGHT_TO_LEFT_ARABIC, U_EUROPEAN_NUMBER, U_ARABIC_NUMBER}))
      return false;  // 3
    return !(en && an);  // 4
  }
  for (UCharDirection x : d) {
    if (!in(x, {U_LEFT_TO_RIGHT, U_EUROPEAN_NUMBER, U_EUROPEAN_NUMBER_SEPARATOR, U_COMMON_NUMBER_SEPARATOR,
                U_EUROPEAN_NUMBER_TERMINATOR, U_OTHER_NEUTRAL, U_BOUNDARY_NEUTRAL, U_DIR_NON_SPACING_MARK}))
      return false;  // 5
  }
  return in(last, {U_LEFT_TO_RIGHT, U_EUROPEAN_NUMBER});  // 6
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// The checks on the U-labels of `unicode` (a domain after ToUnicode, in which
// every valid A-label has been decoded): no label starts with "xn--", and the
// Bidi rule.
bool passes_label_checks(std::string_view unicode) {
  std::vector<std::vector<UCharDirection>> labels;
  std::vector<bool> checked;
  bool bidi_domain = false;
  for (std::size_t start = 0; start <= unicode.size();) {
    std::size_t dot = std::min(unicode.find('.', start), unicode.size());
    std::string_view label = unicode.substr(start, dot - start);
    if (starts_with_xn(label)) return false;
    labels.push_back(directions(label));
    checked.push_back(!is_ascii(label));
    for (UCharDirection d : labels.back())
      bidi_domain |= in(d, {U_RIGHT_TO_LEFT, U_RIGHT_TO_LEFT_ARABIC, U_ARABIC_NUMBER});
    start = dot + 1;
  }
  if (!bidi_domain) return true;
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (checked[i] && !satisfies_bidi_rule(labels[i])) return false;
  return true;
}

}  // namespace

std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  auto ascii = convert(uidna_nameToASCII_UTF8, domain);
  if (!ascii) return std::nullopt;
  // The label checks look at the U-labels: ToUnicode of the result decodes
  // the A-labels, whether they were in the input or made by ToASCII.
  auto unicode = convert(uidna_nameToUnicodeUTF8, *ascii);
  if (!unicode || !passes_label_checks(*unicode)) return std::nullopt;
  return ascii;
}

}  // namespace shellkit::url::detail
