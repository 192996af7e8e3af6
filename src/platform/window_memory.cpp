/*
 * Reads and rewrites a small per-label placement file. A successful recall seeds an in-memory map;
 * keep compares against that map, updates it and serialises all of it into a temporary file that
 * replaces the old one. An empty folder path turns both operations off, and file errors end in a
 * debug log line, not in a failure for the caller.
 */
#include "platform/window_memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/log.hpp"
#include "platform/core/os_error.hpp"
#include "platform/core/unique_fd.hpp"

namespace shellkit {

WindowMemory::WindowMemory(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::string WindowMemory::read_text() {
  const std::filesystem::path file = dir_ / window_state_file;
  // O_NONBLOCK keeps the open from hanging on a FIFO of this name, which the regular-file check
  // below then rejects; O_NOFOLLOW makes a symbolic link fail here.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno != ENOENT) log::debug("window state: cannot open " + file.string() + ": " + os_error_text(errno));
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(max_window_state_bytes)) {
    log::debug("window state: " + file.string() + " is not a small regular file; ignored");
    return {};
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // If the file shrank after fstat or a read failed, this drops the unread zero bytes.
  text.resize(got);
  return text;
}

std::optional<WindowPlacement> WindowMemory::recall(std::string_view label) {
  if (dir_.empty()) return std::nullopt;
  std::string text = read_text();
  if (text.empty()) return std::nullopt;
  auto placement = read_window_state(text, label);
  if (!placement) log::debug("window state: " + (dir_ / window_state_file).string() + " is malformed; ignored");
  else kept_[std::string(label)] = *placement;
  return placement;
}

void WindowMemory::keep(std::string_view label, const WindowPlacement& placement) {
  if (dir_.empty()) return;
  auto it = kept_.find(label);
  if (it != kept_.end() && it->second == placement) return;
  kept_[std::string(label)] = placement;
  std::error_code ec;
  // An error here is not examined: a folder that is still absent makes mkostemp fail below.
  std::filesystem::create_directories(dir_, ec);
  std::string text;
  for (const auto& [name, p] : kept_) text = write_window_state(text, name, p);
  std::string temp = (dir_ / ".window-state-XXXXXX").string();
  // Replaces the X's inside `temp` itself, so the later rename and unlink use the real name.
  // Sharing the target's folder keeps the rename within one filesystem.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    log::debug("window state: cannot write in " + dir_.string() + ": " + os_error_text(errno));
    return;
  }
  bool ok = ::fchmod(fd.get(), 0600) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so a crash should not leave the final name on unwritten data.
  ok = ok && ::fsync(fd.get()) == 0;
  fd.reset();
  const std::filesystem::path file = dir_ / window_state_file;
  if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
    log::debug("window state: cannot write " + file.string() + ": " + os_error_text(errno));
    ::unlink(temp.c_str());
  }
}

}  // namespace shellkit
