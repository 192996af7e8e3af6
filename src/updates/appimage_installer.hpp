// Putting a verified release in place of the AppImage file.
//
// The file at the install path is never opened for writing and never absent: the new
// content is a complete file on the same file system (the downloaded release itself, or the
// AppImage unpacked from it into a fresh file beside the install path), which is renamed
// over the install path in one atomic step once it is executable and on disk. A crash at any
// moment leaves either the old or the new AppImage there, whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace ormi::updates {

// Names of what an installation makes: its private temporary directory (holding the backup)
// is the prefix and six random characters; so is the new file beside the install path, and
// so is a downloaded release waiting to be installed (release_file.hpp).
inline constexpr std::string_view temp_dir_prefix = "ormi-update-";
inline constexpr std::string_view new_file_prefix = ".ormi-update-new-";

// Directories in which the private temporary directory holding the backup may be made,
// in the order they are tried.
using CandidateDirs = std::vector<std::filesystem::path>;

// The environment that decides the candidate directories.
struct TempEnvironment {
  std::optional<std::string> tmpdir;          // TMPDIR
  std::optional<std::string> xdg_cache_home;  // XDG_CACHE_HOME
  std::optional<std::string> home;            // HOME, else the user database's home directory
};

TempEnvironment temp_environment_from_process();

// The system's temporary directory (TMPDIR, else "/tmp"); the user's cache directory
// (XDG_CACHE_HOME when it is an absolute path, else ".cache" in the home directory, left out
// when there is no home directory); the directory that contains the install path.
CandidateDirs candidate_temp_dirs(const std::filesystem::path& install_path, const TempEnvironment& env);

// Where a release is downloaded to, in the order tried: the directory that contains the install
// path (the same file system, so that installing it is a rename), then the system's temporary
// directory and the user's cache directory as above (for an installation whose directory takes
// no new files; its release is copied beside the install path when installed).
CandidateDirs download_dirs(const std::filesystem::path& install_path, const TempEnvironment& env);

class ReleaseFile;

// test seam: the moments of an installation, in order; tests use them to stop or inspect it.
enum class InstallStep {
  temp_dir_ready,         // private temporary directory on the AppImage's device, mode 0700
  backup_made,            // "current_app.AppImage" in it refers to (or copies) the current file
  // Only when the new file is made here (an archive's AppImage, or a release on another file
  // system); a downloaded release on the install path's file system is the new file itself.
  new_file_created,       // empty new file beside the install path
  new_file_part_written,  // first chunk of the new content written
  new_file_written,       // all of it written
  new_file_synced,        // permission bits set, content flushed to the device
  renamed_into_place,     // the install path names the new file
  directory_synced,       // the rename flushed to the device
  cleaned_up,             // temporary directory and backup removed
};

struct InstallOptions {
  // Largest AppImage taken out of an archive; a larger one fails the installation.
  std::uint64_t max_extracted_size = std::uint64_t{4} << 30;
  // test seam: called as each step completes; production callers leave it empty.
  std::function<void(InstallStep)> on_step;
};

// Replaces the file at `install_path` with the finished `release`: a gzip-compressed tar
// archive (when it starts with 1F 8B 08), from which the first regular file named "*.AppImage"
// is unpacked beside the install path, or else the AppImage itself, which is renamed into place
// (copied beside the install path first when it lies on another file system). The new file
// gets the old file's permission bits. Once renamed, `release` is placed() and its file gone.
// Failures: I/O errors as "<description> (os error <n>)";
//   "binary for the current target not found in the archive";
//   "temp directory is not on the same mount point as the AppImage";
//   not_an_appimage, for a release or an archive's AppImage that starts as a patch does;
//   the archive reader's message. After any failure the old file is where it was, unchanged,
//   and `release` is still there to be installed again.
shellkit::Status install_appimage(ReleaseFile& release, const std::filesystem::path& install_path,
                                  const CandidateDirs& candidates, const InstallOptions& options = {});

// The failure for a file that starts with a patch's magic ("ORMIDLTA"): whatever signature it
// carries, it is no AppImage and would destroy the installation.
inline constexpr std::string_view not_an_appimage =
    "The release is an ORMI delta patch, not an AppImage; it is not installed";

}  // namespace ormi::updates
