/*
 * Derives an application's data and cache paths and closes such a tree to other users, reporting
 * no failure to the caller.
 */
#include "platform/web_data.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <system_error>

namespace shellkit {

DataDirectories web_data_directories(const AppInfo& info) {
  const std::string dir_name = info.package_name.empty() ? "shellkit" : info.package_name;
  return {std::string(g_get_user_data_dir()) + "/" + dir_name, std::string(g_get_user_cache_dir()) + "/" + dir_name};
}

void make_private_tree(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  g_mkdir_with_parents(dir.c_str(), 0700);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  // The mode given to mkdir applies only to directories it creates; one that already existed is
  // tightened here.
  chmod(dir.c_str(), 0700);
  constexpr int max_entries = 20000;
  int seen = 0;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator() && seen < max_entries; it.increment(ec), ++seen) {
    // Direct children of `dir` have depth 0, so entries at depth 17 are neither changed nor
    // entered.
    if (it.depth() > 16) {
      it.disable_recursion_pending();
      continue;
    }
    auto status = it->symlink_status(ec);
    if (ec) break;
    // chmod follows symbolic links, so links must match neither branch.
    if (fs::is_directory(status)) chmod(it->path().c_str(), 0700);
    else if (fs::is_regular_file(status)) chmod(it->path().c_str(), 0600);
  }
}

}  // namespace shellkit
