#include "updates/delta_patch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <memory>
#include <new>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader for the window size
#include <zstd.h>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace ormi::updates {
namespace {

struct DctxDeleter {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

shellkit::Error zstd_error(std::size_t code) { return shellkit::fail(ZSTD_getErrorName(code)); }

}  // namespace

unsigned window_log_for(std::size_t size) {
  unsigned log = 10;
  while (log < 63 && (std::size_t{1} << log) < size) ++log;
  return log;
}

shellkit::Result<std::string> apply_patch(std::string_view reference, std::string_view patch,
                                          const PatchLimits& limits) {
  // One frame and nothing after it: a cut-off patch, or further frames (which would be
  // decoded without the reference), are refused before any work.
  const std::size_t frame = ZSTD_findFrameCompressedSize(patch.data(), patch.size());
  if (ZSTD_isError(frame) || frame != patch.size()) return shellkit::fail("the patch is not one complete zstd frame");
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, patch.data(), patch.size()) != 0 || header.frameType != ZSTD_frame) {
    return shellkit::fail("the patch is not one complete zstd frame");
  }
  if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || header.frameContentSize == ZSTD_CONTENTSIZE_ERROR) {
    return shellkit::fail("the patch does not declare the size of the file it rebuilds");
  }
  if (header.frameContentSize > limits.max_output) {
    return shellkit::fail("the patch rebuilds " + std::to_string(header.frameContentSize) + " bytes, more than the limit of " +
                          std::to_string(limits.max_output));
  }
  if (limits.max_window_log < 63 && header.windowSize > (std::uint64_t{1} << limits.max_window_log)) {
    return shellkit::fail("the patch needs a window of 2^" + std::to_string(window_log_for(header.windowSize)) +
                          " bytes, more than 2^" + std::to_string(limits.max_window_log));
  }

  std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
  if (auto r = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, static_cast<int>(limits.max_window_log));
      ZSTD_isError(r)) {
    return zstd_error(r);
  }
  // The reference is used in place, not copied; it must outlive the decoding below.
  if (auto r = ZSTD_DCtx_refPrefix(dctx.get(), reference.data(), reference.size()); ZSTD_isError(r)) {
    return zstd_error(r);
  }
  std::string out(static_cast<std::size_t>(header.frameContentSize), '\0');
  const std::size_t written = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), patch.data(), patch.size());
  if (ZSTD_isError(written)) return zstd_error(written);
  if (written != out.size()) return shellkit::fail("the patch rebuilt fewer bytes than it declared");
  return out;
}

shellkit::Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO put at the path must not wait for a writer.
  shellkit::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return shellkit::fail(shellkit::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return shellkit::fail(shellkit::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return shellkit::fail("the install path is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return shellkit::fail("the install path holds more than " + std::to_string(max_bytes) + " bytes");
  }
  // What fstat announced is read into place; anything beyond it (the file grew meanwhile)
  // is taken on within the limit.
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  char more[65536];
  while (true) {
    const bool in_place = have < content.size();
    ssize_t n = in_place ? ::read(fd.get(), content.data() + have, content.size() - have)
                         : ::read(fd.get(), more, sizeof more);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return shellkit::fail(shellkit::os_error_text(errno));
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (!in_place) {
      if (got > max_bytes - content.size()) {
        return shellkit::fail("the install path holds more than " + std::to_string(max_bytes) + " bytes");
      }
      content.append(more, got);
    }
    have += got;
  }
  content.resize(have);
  return content;
}

}  // namespace ormi::updates
