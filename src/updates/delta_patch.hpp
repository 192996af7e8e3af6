// Rebuilding a release from a patch and the file it starts from.
//
// A patch is one zstd frame made with the earlier file as the reference ("prefix"):
//   zstd --long=W --patch-from=OLD NEW -o PATCH
// It must declare the size of the file it rebuilds (zstd does whenever it knows the size of
// its input), so the output is allocated once, within the limit, before anything is decoded;
// a frame that tries to write more than it declared fails. zstd's own checksum of the output,
// when the frame carries one, catches a reference other than the one the patch was made
// from; whatever the patch produces is still verified against the release's signature by the
// caller.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace ormi::updates {

struct PatchLimits {
  std::size_t max_output = 0;   // the largest file a patch may rebuild
  unsigned max_window_log = 0;  // the largest decoder window, as a power of two
};

// The decoder window that covers a whole file of `size` bytes: the smallest power of two at
// least that large, and never below 2^10 (zstd's smallest window).
unsigned window_log_for(std::size_t size);

// Rebuilds the file that `patch` describes from `reference`. Failures name the reason: "the
// patch is not one complete zstd frame", "the patch does not declare the size of the file it
// rebuilds", "the patch rebuilds N bytes, more than the limit of M", "the patch needs a
// window of 2^N bytes, more than 2^M", or zstd's error name ("Data corruption detected", ...).
shellkit::Result<std::string> apply_patch(std::string_view reference, std::string_view patch,
                                          const PatchLimits& limits);

// The whole content of the regular file at `path`, read through one descriptor: the path is
// opened once without following a symbolic link, and what is read is the file that was
// opened, whatever the path names meanwhile. Fails for a symbolic link, anything that is not
// a regular file, a file larger than `max_bytes` (also one that grows past it while read) and
// read errors.
shellkit::Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace ormi::updates
