// Names that are safe as a file name, an icon name and part of a bus object
// path alike: ASCII letters, digits, '.', '_' and '-', not empty and not
// starting with '.'. Toolkit-free.
#pragma once

#include <string_view>

namespace shellkit {

inline bool plain_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace shellkit
