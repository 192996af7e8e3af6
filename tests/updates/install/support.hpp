// Helpers shared by the verification and installation tests: scratch directories, files,
// child processes, tar archives and mounts made for one test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "run_program.hpp"
#include "updates/appimage_installer.hpp"
#include "updates/release_file.hpp"

namespace ormi::updates::testing {

namespace fs = std::filesystem;

// A fresh directory under `parent` (the system's temporary directory by default), removed
// with its contents at the end of the test.
class ScratchDir {
 public:
  explicit ScratchDir(const fs::path& parent = fs::temp_directory_path());
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content, mode_t mode = 0644);
mode_t permission_bits(const fs::path& path);
dev_t device_of(const fs::path& path);
// Names directly inside `dir`.
std::vector<std::string> list_dir(const fs::path& dir);

using ormi::testing::run_program;

// Deterministic bytes that differ for different seeds.
std::string pattern_bytes(std::size_t size, std::uint32_t seed);

// A tar entry for make_tar_gz.
struct TarEntry {
  enum class Kind { file, directory, symlink, hardlink } kind = Kind::file;
  std::string path;
  std::string content;  // file data, or the link target
};
// A gzip-compressed tar (pax) archive written with libarchive.
std::string make_tar_gz(const std::vector<TarEntry>& entries);

// A tmpfs mounted on a fresh directory for the test and unmounted afterwards. `mounted()` is
// false where mounting is not permitted; `error()` then says why.
class TmpfsMount {
 public:
  explicit TmpfsMount(std::string_view size = "64m");
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount();
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return dir_.path(); }
  // Makes the mount read-only (or writable again).
  bool set_read_only(bool read_only);

 private:
  ScratchDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// A bind mount of `source` on a fresh directory: the same device, another mount.
class BindMount {
 public:
  BindMount(const fs::path& source, bool read_only);
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  ~BindMount();
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return dir_.path(); }

 private:
  ScratchDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// `content` as a downloaded release: a finished release file in the first of `dirs` that takes it.
ReleaseFile release_file(std::string_view content, const std::vector<fs::path>& dirs);

// Installs `release` as the updater does: written to a release file in the first of
// `release_dirs` that takes it (by default where a download would go: beside the AppImage,
// else in the first candidate), then installed; the release file goes before this returns.
shellkit::Status install_bytes(std::string_view release, const fs::path& install_path, const CandidateDirs& candidates,
                               const InstallOptions& options = {}, std::vector<fs::path> release_dirs = {});

// Base64 (standard alphabet, padded) of a file's contents, as the manifest and the build
// setting carry minisign files.
std::string base64_of_file(const fs::path& path);

}  // namespace ormi::updates::testing
