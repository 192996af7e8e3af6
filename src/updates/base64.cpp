#include "updates/base64.hpp"

#include <sodium.h>

#include <cstdio>

namespace ormi::updates {
namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string describe_symbol(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7f) return std::string("'") + c + "'";
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", u);
  return hex;
}

// libsodium only says "no"; find out why, so the message helps whoever pasted the text.
std::string diagnose(std::string_view text) {
  std::size_t symbols = 0;
  while (symbols < text.size() && in_alphabet(text[symbols])) ++symbols;
  std::size_t pads = 0;
  while (symbols + pads < text.size() && text[symbols + pads] == '=') ++pads;
  std::size_t end = symbols + pads;
  if (end < text.size()) {
    // Something other than padding follows the symbols, or symbols follow the padding.
    std::size_t at = end;
    if (pads > 0 && in_alphabet(text[end])) at = symbols;  // the "=" itself is out of place
    return "Invalid base64 symbol " + describe_symbol(text[at]) + " at offset " + std::to_string(at);
  }
  std::size_t leftover = symbols % 4;
  if (leftover == 1) return "Invalid base64 length";
  std::size_t wanted_pads = leftover == 0 ? 0 : 4 - leftover;
  if (pads != wanted_pads) return "Invalid base64 padding";
  return "Invalid base64 last symbol at offset " + std::to_string(symbols - 1);
}

}  // namespace

shellkit::Result<std::string> base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // No characters are ignored and the end pointer is not asked for: the whole text must be
  // one padded Base64 string.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return shellkit::fail(diagnose(text));
  }
  out.resize(length);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace ormi::updates
