// The web views' data and cache directories (cookies, local storage, caches):
// private to the user, directories 0700 and files 0600.
#pragma once

#include <filesystem>

namespace shellkit {

// Creates `dir` (and missing parents) as 0700 and tightens what an earlier
// run left in it: directories to 0700, regular files to 0600. Symbolic links
// are not followed; the walk stops after a bounded number of entries.
void make_private_tree(const std::filesystem::path& dir);

}  // namespace shellkit
