#include "updates/appimage_installer.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/core/log.hpp"
#include "platform/core/os_error.hpp"
#include "platform/core/unique_fd.hpp"
#include "updates/archive_reader.hpp"
#include "updates/delta_format.hpp"
#include "updates/release_file.hpp"

namespace ormi::updates {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view backup_name = "current_app.AppImage";
constexpr std::size_t write_chunk = 1 << 20;

shellkit::Error io_error(int err) { return shellkit::fail(shellkit::os_error_text(err)); }

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool is_gzip(std::string_view head) {
  return head.size() >= 3 && head[0] == '\x1f' && head[1] == '\x8b' && head[2] == '\x08';
}

fs::path directory_of(const fs::path& file) {
  fs::path dir = file.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Takes the lock that tells a later start's clean-up (remove_update_leftovers) that a running
// installation owns the file or directory open at `fd`.
void lock_as_in_use(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// A temporary directory removed, with whatever is in it, unless kept. It is locked as in use
// for as long as it exists.
class TempDir {
 public:
  explicit TempDir(fs::path path) : path_(std::move(path)) {
    lock_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (lock_) lock_as_in_use(lock_.get());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }
  // Removes it now, reporting a failure.
  std::error_code remove() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
    return ec;
  }

 private:
  fs::path path_;
  shellkit::UniqueFd lock_;
};

shellkit::Status fsync_directory(const fs::path& dir) {
  shellkit::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return io_error(errno);
  if (::fsync(fd.get()) != 0) return io_error(errno);
  return {};
}

class Installer {
 public:
  Installer(ReleaseFile& release, const fs::path& install_path, const InstallOptions& options)
      : release_(release), install_path_(install_path), options_(options) {}

  shellkit::Status run(const CandidateDirs& candidates) {
    if (delta::is_delta(release_.head())) return shellkit::fail(std::string(not_an_appimage));
    struct stat current;
    if (::stat(install_path_.c_str(), &current) != 0) return io_error(errno);
    mode_t permissions = current.st_mode & 07777;

    for (const fs::path& candidate : candidates) {
      std::string name = (candidate / (std::string(temp_dir_prefix) + "XXXXXX")).string();
      if (!::mkdtemp(name.data())) return io_error(errno);
      TempDir temp_dir(name);
      struct stat made;
      if (::stat(name.c_str(), &made) != 0) return io_error(errno);
      if (made.st_dev != current.st_dev) continue;  // removed on leaving the iteration
      if (::chmod(name.c_str(), 0700) != 0) return io_error(errno);
      step(InstallStep::temp_dir_ready);
      return replace(temp_dir, permissions, current.st_dev);
    }
    return shellkit::fail("temp directory is not on the same mount point as the AppImage");
  }

 private:
  void step(InstallStep s) const {
    if (options_.on_step) options_.on_step(s);
  }

  // The backup keeps the current file reachable until the installation is over. A hard link
  // costs nothing; where links are refused (another mount of the same device, a file system
  // without them) it is a copy.
  shellkit::Status make_backup(const fs::path& backup) const {
    if (::link(install_path_.c_str(), backup.c_str()) == 0) return {};
    std::error_code ec;
    fs::copy_file(install_path_, backup, ec);
    if (ec) return io_error(ec.value());
    return {};
  }

  shellkit::Status replace(TempDir& temp_dir, mode_t permissions, dev_t device) {
    if (auto backed_up = make_backup(temp_dir.path() / backup_name); !backed_up) return backed_up;
    step(InstallStep::backup_made);

    fs::path dir = directory_of(install_path_);
    shellkit::log::debug(is_gzip(release_.head()) ? "extracting AppImage" : "rewriting AppImage");
    if (is_gzip(release_.head()) || release_.device() != device) {
      if (auto made = place_new_file(dir, permissions); !made) return made;
    } else {
      // The downloaded release is the new file; a rename that is refused all the same
      // (another mount of the device) falls back to a copy.
      if (auto synced = release_.sync(permissions); !synced) return synced;
      step(InstallStep::new_file_synced);
      if (::rename(release_.path().c_str(), install_path_.c_str()) != 0) {
        if (errno != EXDEV) return io_error(errno);
        if (auto made = place_new_file(dir, permissions); !made) return made;
      } else {
        release_.placed();
        step(InstallStep::renamed_into_place);
      }
    }

    // From here on the new AppImage is in place; what is left cannot undo that, so failures
    // are only logged.
    if (auto synced = fsync_directory(dir); !synced) {
      shellkit::log::warning("could not flush the AppImage's directory: " + synced.message());
    }
    step(InstallStep::directory_synced);
    if (std::error_code ec = temp_dir.remove()) {
      shellkit::log::warning("could not remove the AppImage backup: " + shellkit::os_error_text(ec.value()));
    }
    step(InstallStep::cleaned_up);
    return {};
  }

  // The new content written to a fresh file in the install path's own directory (so that the
  // rename stays on one file system and is atomic), then renamed over the install path.
  shellkit::Status place_new_file(const fs::path& dir, mode_t permissions) {
    auto file = TRY(ReleaseFile::create({dir}));
    step(InstallStep::new_file_created);
    if (auto written = write_content(file); !written) return written;
    if (auto done = file.finish(); !done) return done;
    if (delta::is_delta(file.head())) return shellkit::fail(std::string(not_an_appimage));
    step(InstallStep::new_file_written);
    if (auto synced = file.sync(permissions); !synced) return synced;
    step(InstallStep::new_file_synced);
    if (::rename(file.path().c_str(), install_path_.c_str()) != 0) return io_error(errno);
    file.placed();
    step(InstallStep::renamed_into_place);
    return {};
  }

  shellkit::Status write_content(ReleaseFile& file) {
    bool first_chunk = true;
    auto sink = [&](std::string_view chunk) -> shellkit::Status {
      if (auto written = file.write(chunk); !written) return written;
      if (first_chunk) {
        first_chunk = false;
        step(InstallStep::new_file_part_written);
      }
      return {};
    };

    if (is_gzip(release_.head())) {
      auto entry = TRY(
          stream_first_regular_file(release_.fd(), is_appimage_entry_name, sink, options_.max_extracted_size));
      if (!entry) return shellkit::fail("binary for the current target not found in the archive");
      return {};
    }

    std::vector<char> chunk(std::min<std::uint64_t>(write_chunk, std::max<std::uint64_t>(release_.size(), 1)));
    for (std::uint64_t at = 0; at < release_.size();) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), release_.size() - at));
      if (auto read = release_.read_at(at, chunk.data(), n); !read) return read;
      if (auto written = sink(std::string_view(chunk.data(), n)); !written) return written;
      at += n;
    }
    return {};
  }

  ReleaseFile& release_;
  const fs::path& install_path_;
  const InstallOptions& options_;
};

}  // namespace

TempEnvironment temp_environment_from_process() {
  TempEnvironment env{env_value("TMPDIR"), env_value("XDG_CACHE_HOME"), env_value("HOME")};
  if (!env.home || env.home->empty()) {
    env.home.reset();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
      env.home = std::string(found->pw_dir);
    }
  }
  return env;
}

CandidateDirs candidate_temp_dirs(const fs::path& install_path, const TempEnvironment& env) {
  CandidateDirs dirs;
  dirs.emplace_back(env.tmpdir && !env.tmpdir->empty() ? fs::path(*env.tmpdir) : fs::path("/tmp"));
  if (env.xdg_cache_home && fs::path(*env.xdg_cache_home).is_absolute()) {
    dirs.emplace_back(*env.xdg_cache_home);
  } else if (env.home && !env.home->empty()) {
    dirs.emplace_back(fs::path(*env.home) / ".cache");
  }
  dirs.push_back(directory_of(install_path));
  return dirs;
}

CandidateDirs download_dirs(const fs::path& install_path, const TempEnvironment& env) {
  CandidateDirs temp = candidate_temp_dirs(install_path, env);
  CandidateDirs dirs{temp.back()};
  dirs.insert(dirs.end(), temp.begin(), temp.end() - 1);
  return dirs;
}

shellkit::Status install_appimage(ReleaseFile& release, const fs::path& install_path, const CandidateDirs& candidates,
                                  const InstallOptions& options) {
  return Installer(release, install_path, options).run(candidates);
}

}  // namespace ormi::updates
