#include "platform/core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace shellkit {

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t& invalid) {
  invalid = bytes.empty() ? 0 : 1;
  if (bytes.empty()) return 0;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return 1;
  std::size_t trailing = 0;
  // The permitted range of the first continuation byte narrows for the lead bytes that
  // could otherwise start an overlong form, a surrogate or a value past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= trailing; ++k) {
    if (k >= bytes.size()) return 0;  // truncated: the bytes so far are one subpart
    const auto next = static_cast<unsigned char>(bytes[k]);
    if (next < low || next > high) return 0;
    low = 0x80;
    high = 0xBF;
    invalid = k + 1;
  }
  return trailing + 1;
}

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    std::size_t n = utf8_sequence_length(bytes.substr(i), bad);
    if (n > 0) {
      out.append(bytes.data() + i, n);
      i += n;
    } else {
      // The bytes read before the one that broke the sequence form one
      // invalid subpart; the breaking byte is looked at again on its own.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII eight bytes at a time where possible.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    std::size_t invalid;
    const std::size_t n = utf8_sequence_length(bytes.substr(i), invalid);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace shellkit
