#include "platform/core/download_names.hpp"

#include <algorithm>
#include <cstdint>

namespace shellkit {
namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns its length, 0 when invalid.
std::size_t utf8_length(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b : b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool unwanted(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||   // C0, DEL, C1
         (cp >= 0x200E && cp <= 0x200F) ||              // direction marks
         (cp >= 0x202A && cp <= 0x202E) ||              // embeddings and overrides
         (cp >= 0x2066 && cp <= 0x2069) ||              // isolates
         cp == 0xFEFF;
}

// Cuts `s` (valid UTF-8) to at most `limit` bytes at a character boundary.
std::string cut(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// The extension of `name` ("csv" for "report.csv"), without its dot; empty
// when there is none.
std::size_t extension_dot(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view::npos : dot;
}

}  // namespace

std::string safe_file_name(std::string_view suggested) {
  if (auto sep = suggested.find_last_of("/\\"); sep != std::string_view::npos) suggested.remove_prefix(sep + 1);
  std::string clean;
  clean.reserve(std::min<std::size_t>(suggested.size(), 4 * max_download_name));
  for (std::size_t i = 0; i < suggested.size();) {
    std::uint32_t cp = 0;
    std::size_t n = utf8_length(suggested, i, cp);
    if (n == 0) {
      ++i;  // a byte that is not UTF-8 is dropped
      continue;
    }
    if (!unwanted(cp)) clean.append(suggested.substr(i, n));
    i += n;
  }
  std::size_t first = clean.find_first_not_of(". ");
  if (first == std::string::npos) return "download";
  clean.erase(0, first);
  clean.erase(clean.find_last_not_of(". ") + 1);
  if (clean.size() > max_download_name) {
    std::size_t dot = extension_dot(clean);
    std::string ext = dot != std::string::npos && clean.size() - dot <= 16 ? clean.substr(dot) : "";
    clean = cut(clean, max_download_name - ext.size()) + ext;
  }
  return clean;
}

std::string numbered_file_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  std::size_t dot = extension_dot(name);
  std::string suffix = " (" + std::to_string(n) + ")";
  if (dot == std::string_view::npos) return std::string(name) + suffix;
  return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

}  // namespace shellkit
