// File names for downloads: the name a server or page suggests, made safe to
// use as one entry of the download directory, and its numbered variants
// ("report.csv", "report (1).csv", ...). Toolkit-free.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shellkit {

// Longest file name (bytes) a download gets, leaving room for a number.
inline constexpr std::size_t max_download_name = 200;

// The last path component of `suggested` (after '/' or '\'), with control
// characters, direction overrides and invalid UTF-8 removed, leading dots and
// spaces and trailing dots and spaces stripped, cut to `max_download_name`
// bytes at a character boundary (keeping a short extension). "download" when
// nothing is left.
std::string safe_file_name(std::string_view suggested);

// `name` itself for n == 0, else the name with " (n)" before its extension.
std::string numbered_file_name(std::string_view name, unsigned n);

}  // namespace shellkit
