// JSON text as a browser's URL sees it: the JSON reader rejects the escapes of
// unpaired surrogates ("\ud800"), which a browser turns into U+FFFD when the
// string becomes a USVString; this does the same on the JSON text. Shared by
// ormi-url-tool and the tests that read upstream test data.
#pragma once

#include <string>

#include "platform/url/encoding.hpp"

namespace shellkit::url::tool {

namespace detail_json {

inline bool is_hex(char c) { return shellkit::url::detail::is_ascii_hex_digit(c); }

// The value of the \uXXXX escape at `i`, or -1.
inline long escape_at(const std::string& s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  for (std::size_t k = i + 2; k < i + 6; ++k)
    if (!is_hex(s[k])) return -1;
  return std::stol(s.substr(i + 2, 4), nullptr, 16);
}

}  // namespace detail_json

// Replaces the escapes of unpaired surrogates with the escape of U+FFFD.
inline std::string repair_surrogate_escapes(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '\\' || i + 1 >= line.size()) {
      out += line[i++];
      continue;
    }
    long v = detail_json::escape_at(line, i);
    if (v >= 0xD800 && v <= 0xDBFF) {
      long low = detail_json::escape_at(line, i + 6);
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

}  // namespace shellkit::url::tool
