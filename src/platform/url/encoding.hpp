// Code-point level helpers of the URL parser: UTF-8 clean-up, percent-encode
// sets, percent-encoding and -decoding. The parser keeps all text as UTF-8, so
// "UTF-8 percent-encode a code point" is the same as percent-encoding each of
// its bytes: every set contains all code points above U+007E.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/utf8.hpp"

namespace shellkit::url::detail {

struct EncodeSet {
  std::array<bool, 256> bytes{};
  constexpr bool contains(unsigned char b) const { return bytes[b]; }
};

constexpr EncodeSet with(EncodeSet set, std::string_view more) {
  for (char ch : more) set.bytes[static_cast<unsigned char>(ch)] = true;
  return set;
}

// The C0 controls and everything above U+007E.
constexpr EncodeSet c0_control_set = [] {
  EncodeSet s;
  for (int b = 0; b < 256; ++b) s.bytes[b] = b < 0x20 || b > 0x7E;
  return s;
}();
constexpr EncodeSet fragment_set = with(c0_control_set, " \"<>`");
constexpr EncodeSet query_set = with(c0_control_set, " \"#<>");
constexpr EncodeSet special_query_set = with(query_set, "'");
constexpr EncodeSet path_set = with(query_set, "?^`{}");
constexpr EncodeSet userinfo_set = with(path_set, "/:;=@[\\]^|");

inline constexpr char upper_hex[] = "0123456789ABCDEF";

inline void percent_encode_byte(std::string& out, unsigned char b) {
  out += '%';
  out += upper_hex[b >> 4];
  out += upper_hex[b & 0xF];
}

// How a parser state treats each byte of a run of input: copied as it is,
// percent-encoded, or the end of the run (a delimiter the state acts on).
struct RunTable {
  enum Kind : std::uint8_t { copy = 0, encode = 1, stop = 2 };
  std::array<std::uint8_t, 256> kind{};
  constexpr RunTable(const EncodeSet& set, std::string_view stops) {
    for (int b = 0; b < 256; ++b) kind[b] = set.contains(static_cast<unsigned char>(b)) ? encode : copy;
    for (char ch : stops) kind[static_cast<unsigned char>(ch)] = stop;
  }
};

// Appends the bytes of `text` up to its first stop byte to `out`,
// percent-encoding the ones the table says; returns how many it consumed.
inline std::size_t append_run(std::string& out, std::string_view text, const RunTable& table) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* copied = begin;  // start of the bytes not yet appended
  const char* p = begin;
  for (; p != end; ++p) {
    std::uint8_t kind = table.kind[static_cast<unsigned char>(*p)];
    if (kind == RunTable::copy) continue;
    if (kind == RunTable::stop) break;
    out.append(copied, static_cast<std::size_t>(p - copied));
    percent_encode_byte(out, static_cast<unsigned char>(*p));
    copied = p + 1;
  }
  out.append(copied, static_cast<std::size_t>(p - copied));
  return static_cast<std::size_t>(p - begin);
}

// Appends `text`, percent-encoding the bytes in `set`.
inline void append_encoded(std::string& out, std::string_view text, const EncodeSet& set) {
  std::size_t run = 0;  // start of the bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (!set.contains(b)) continue;
    out.append(text.data() + run, i - run);
    percent_encode_byte(out, b);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

constexpr bool is_ascii_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
constexpr int hex_value(int c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

// Percent-decodes bytes: "%" followed by two hex digits becomes that byte,
// anything else stays.
std::string percent_decode(std::string_view text);

// The platform's UTF-8 check: no surrogates, nothing above U+10FFFF.
using shellkit::is_valid_utf8;

// Decodes `bytes` as UTF-8 with replacement, the way the Encoding Standard's
// UTF-8 decoder does, and re-encodes it: the result is well-formed UTF-8 with
// U+FFFD for each maximal invalid subpart.
inline std::string scalar_values(std::string_view bytes) { return shellkit::utf8_with_replacement(bytes); }

}  // namespace shellkit::url::detail
