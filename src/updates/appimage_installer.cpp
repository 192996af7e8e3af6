#include "updates/appimage_installer.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/log.hpp"
#include "updates/archive_reader.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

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

bool is_gzip(std::string_view bytes) {
  return bytes.size() >= 3 && bytes[0] == '\x1f' && bytes[1] == '\x8b' && bytes[2] == '\x08';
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

// The new file beside the install path; unlinked unless it has been renamed into place. It is
// locked as in use until it has been renamed or removed (the lock is held through a duplicate
// descriptor, so that closing the written one still reports a delayed write error).
class NewFile {
 public:
  NewFile(shellkit::UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {
    lock_as_in_use(fd_.get());
    lock_.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    lock_.reset();
  }
  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  // Closes the descriptor, reporting a failure (a delayed write error shows up here).
  shellkit::Status close() {
    int fd = fd_.release();
    if (::close(fd) != 0 && errno != EINTR) return io_error(errno);
    return {};
  }
  void placed() {
    path_.clear();
    lock_.reset();
  }

 private:
  shellkit::UniqueFd fd_;
  fs::path path_;
  shellkit::UniqueFd lock_;
};

shellkit::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

shellkit::Result<shellkit::UniqueFd> create_new_file(fs::path& path) {
  std::string name = path.string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
  if (fd < 0) return io_error(errno);
  path = name;
  return shellkit::UniqueFd(fd);
}

shellkit::Status fsync_directory(const fs::path& dir) {
  shellkit::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return io_error(errno);
  if (::fsync(fd.get()) != 0) return io_error(errno);
  return {};
}

class Installer {
 public:
  Installer(std::string_view release, const fs::path& install_path, const InstallOptions& options)
      : release_(release), install_path_(install_path), options_(options) {}

  shellkit::Status run(const CandidateDirs& candidates) {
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
      return replace(temp_dir, permissions);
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

  shellkit::Status replace(TempDir& temp_dir, mode_t permissions) {
    if (auto backed_up = make_backup(temp_dir.path() / backup_name); !backed_up) return backed_up;
    step(InstallStep::backup_made);

    // The new file is made in the install path's own directory, so that the rename below
    // stays on one file system and is atomic.
    fs::path dir = directory_of(install_path_);
    fs::path new_path = dir / (std::string(new_file_prefix) + "XXXXXX");
    auto fd = create_new_file(new_path);
    if (!fd) return fd.error();
    NewFile file(std::move(*fd), new_path);
    step(InstallStep::new_file_created);

    if (auto written = write_content(file.fd()); !written) return written;
    step(InstallStep::new_file_written);
    if (::fchmod(file.fd(), permissions) != 0) return io_error(errno);
    if (::fsync(file.fd()) != 0) return io_error(errno);
    if (auto closed = file.close(); !closed) return closed;
    step(InstallStep::new_file_synced);

    if (::rename(file.path().c_str(), install_path_.c_str()) != 0) return io_error(errno);
    file.placed();
    step(InstallStep::renamed_into_place);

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

  shellkit::Status write_content(int fd) {
    bool first_chunk = true;
    auto sink = [&](std::string_view chunk) -> shellkit::Status {
      if (auto written = write_all(fd, chunk); !written) return written;
      if (first_chunk) {
        first_chunk = false;
        step(InstallStep::new_file_part_written);
      }
      return {};
    };

    if (is_gzip(release_)) {
      shellkit::log::debug("extracting AppImage");
      auto entry = stream_first_regular_file(release_, is_appimage_entry_name, sink, options_.max_extracted_size);
      if (!entry) return entry.error();
      if (!*entry) return shellkit::fail("binary for the current target not found in the archive");
      return {};
    }

    shellkit::log::debug("rewriting AppImage");
    std::string_view rest = release_;
    while (!rest.empty()) {
      std::string_view chunk = rest.substr(0, write_chunk);
      if (auto written = sink(chunk); !written) return written;
      rest.remove_prefix(chunk.size());
    }
    return {};
  }

  std::string_view release_;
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

shellkit::Status install_appimage(std::string_view release, const fs::path& install_path,
                                  const CandidateDirs& candidates, const InstallOptions& options) {
  return Installer(release, install_path, options).run(candidates);
}

}  // namespace ormi::updates
