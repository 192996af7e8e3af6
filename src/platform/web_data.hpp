// The web views' data and cache directories (cookies, local storage, caches):
// private to the user, directories 0700 and files 0600.
#pragma once

#include <filesystem>
#include <string>

#include "platform/core/context.hpp"

namespace shellkit {

// Where the application's web views keep their data and caches: a folder
// named after the package in the user's data and cache folders.
struct DataDirectories {
  std::string data;
  std::string cache;
};
DataDirectories web_data_directories(const AppInfo& info);

// Creates `dir` (and missing parents) as 0700 and tightens what an earlier
// run left in it: directories to 0700, regular files to 0600. Symbolic links
// are not followed; the walk stops after a bounded number of entries.
void make_private_tree(const std::filesystem::path& dir);

}  // namespace shellkit
