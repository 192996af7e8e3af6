// Rebuilding a release from a patch (an "ORMI delta", see delta_format.hpp) and the file it
// starts from, the AppImage that runs.
//
// The base file is read where it lies, never held whole: its hash is computed in passes of a
// buffer, and only the pieces the patch refers to are decoded into memory. The rebuilt file
// goes out in order through a sink (a file, or memory), copies read from the base a buffer at
// a time: what is held at most is the patch, its payload (the content of the changed frames)
// and, while the payload is decoded, the reference (the old content of those frames), then
// a bounded batch of changed frames compressed again. The base's hash is checked before the
// sink gets its first byte.
//
// Every zstd segment is compressed again here, several at a time on their own threads, and
// must come out with the length the maker recorded. A patch names the libzstd that made it
// and is refused at once by any other (which could compress into other bytes); a libzstd of
// the same version that still compresses differently gives another file, which the caller's
// signature check refuses (and the whole release is downloaded instead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"

namespace ormi::updates {

struct PatchLimits {
  std::size_t max_output = 0;   // the largest file a patch may rebuild (also its reference and payload)
  unsigned max_window_log = 0;  // the largest decoder window, as a power of two
};

// The decoder window that covers a whole file of `size` bytes: the smallest power of two at
// least that large, and never below 2^10 (zstd's smallest window).
unsigned window_log_for(std::size_t size);

// The file a patch starts from: an open regular file read by offset, or bytes in memory.
class BaseFile {
 public:
  // The regular file at `path`, opened once without following a symbolic link; what is read
  // later is the file that was opened, whatever the path names meanwhile. Fails for a
  // symbolic link, anything that is not a regular file and a file larger than `max_bytes`.
  static shellkit::Result<BaseFile> open(const std::filesystem::path& path, std::size_t max_bytes);
  // Bytes in memory, which must outlive the BaseFile.
  static BaseFile in_memory(std::string_view bytes);

  std::uint64_t size() const { return size_; }
  // Exactly `n` bytes from `offset` (within size()), or a failure when the file shrank meanwhile.
  shellkit::Status read(std::uint64_t offset, char* into, std::size_t n) const;

 private:
  BaseFile() = default;
  shellkit::UniqueFd fd_;
  std::string_view bytes_;
  std::uint64_t size_ = 0;
};

// The BLAKE2b-256 of the whole base file, as a patch names its base.
shellkit::Result<std::string> base_hash(const BaseFile& base);

// Where a rebuilt file goes: told the file's size once, before any of its bytes, then given its
// bytes in order, a piece at a time. A failure of either stops the rebuild and is passed on.
struct RebuildSink {
  std::function<shellkit::Status(std::uint64_t size)> begin;
  std::function<shellkit::Status(std::string_view chunk)> write;
};

// A sink that writes everything it is given to `fd` (short writes and interruptions resumed).
RebuildSink fd_sink(int fd);

// Rebuilds the file that `patch` describes from `base` into `out`, which has been given
// exactly the patch's output size when this succeeds. After a failure the sink may hold part
// of a file: the caller throws it away. Failures name the reason: "the patch is truncated",
// "the patch is for another file than the one installed", "the patch was made with libzstd X,
// not Y", "the patch rebuilds N bytes, more than the limit of M", "the patch needs a window of
// 2^N bytes, more than 2^M", "a recompressed frame does not come out as recorded", zstd's error
// names, the sink's failure, ...
shellkit::Status apply_patch(const BaseFile& base, std::string_view patch, const PatchLimits& limits,
                             const RebuildSink& out);
// The same into memory.
shellkit::Result<std::string> apply_patch(const BaseFile& base, std::string_view patch, const PatchLimits& limits);

}  // namespace ormi::updates
