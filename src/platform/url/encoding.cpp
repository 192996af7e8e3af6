/*
 * Decodes in one pass over raw bytes: output is never decoded again, so "%2541" gives "%41", and
 * the result need not be valid UTF-8.
 */
#include "platform/url/encoding.hpp"

namespace shellkit::url::detail {

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
        is_ascii_hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace shellkit::url::detail
