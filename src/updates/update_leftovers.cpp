#include "updates/update_leftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/core/unique_fd.hpp"

namespace ormi::updates {
namespace fs = std::filesystem;
namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// mkstemp and mkdtemp put six letters or digits after the prefix.
bool named_by_installation(std::string_view name, std::string_view prefix) {
  // The length is tested first because substr() throws when it starts past the end of a shorter
  // name. With a prefix of 12 characters just names of 18 go on.
  if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
  std::string_view random = name.substr(prefix.size());
  return std::all_of(random.begin(), random.end(), is_alnum);
}

enum class Kind { file, directory };

// Removes `path` if it is ours, of `kind`, and no installation holds its lock.
bool remove_if_unused(const fs::path& path, Kind kind) {
  struct stat named;
  if (::lstat(path.c_str(), &named) != 0 || named.st_uid != ::getuid()) return false;
  if (kind == Kind::file ? !S_ISREG(named.st_mode) : !S_ISDIR(named.st_mode)) return false;
  // The name may change hands after lstat: O_NOFOLLOW refuses a symbolic link put there since, and
  // O_NONBLOCK keeps the open from hanging on a FIFO.
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (kind == Kind::directory ? O_DIRECTORY : 0);
  shellkit::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // The name must still lead to what was locked.
  struct stat locked;
  // An entry swapped in between lstat and open has another inode, and its owner and type were not
  // the ones tested above.
  if (::fstat(fd.get(), &locked) != 0 || locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) return false;
  std::error_code ec;
  if (kind == Kind::file) return ::unlink(path.c_str()) == 0;
  // On error remove_all answers the largest uintmax_t, which is above zero too, so ec has to be
  // tested as well.
  return fs::remove_all(path, ec) > 0 && !ec;
}

std::size_t sweep(const fs::path& dir, std::string_view prefix, Kind kind) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (named_by_installation(path.filename().string(), prefix) && remove_if_unused(path, kind)) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t remove_update_leftovers(const fs::path& install_path, const CandidateDirs& candidates) {
  fs::path dir = install_path.parent_path();
  std::size_t removed = sweep(dir.empty() ? fs::path(".") : dir, new_file_prefix, Kind::file);
  for (const fs::path& candidate : candidates) {
    removed += sweep(candidate, temp_dir_prefix, Kind::directory);
    // Releases downloaded there because the install path's directory took no new file.
    removed += sweep(candidate, new_file_prefix, Kind::file);
  }
  return removed;
}

}  // namespace ormi::updates
