/*
 * Answers questions about the running process from /proc and the environment, reading afresh on
 * each call. descends_from() climbs the process tree one parent_of() lookup at a time,
 * restarted_from() validates the pid left in the restart mark, and restart_program() chooses
 * between a caller's override and the outcome of executable_path().
 */
#include "platform/core/process_info.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iterator>

#include "platform/core/os_error.hpp"

namespace shellkit {

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    // Each argument ends with a NUL, so "a\0\0b\0" yields "a", "" and "b". A last argument without
    // its NUL runs to the end of the data.
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  return p;
}

std::optional<long> restarted_from() {
  const char* mark = std::getenv(std::string(restart_mark_env).c_str());
  if (!mark || !*mark) return std::nullopt;
  char* end = nullptr;
  // strtol reports overflow through errno but never clears it, so a stale value would reject a
  // good mark. "12x" fails on *end, "0" and "-5" on the range check.
  errno = 0;
  long pid = std::strtol(mark, &end, 10);
  if (errno != 0 || *end != '\0' || pid <= 0) return std::nullopt;
  return pid;
}

namespace {

// The parent of `pid` from /proc/<pid>/stat ("pid (comm) state ppid ..."; the
// command name may hold spaces and parentheses, so read after the last ')').
std::optional<long> parent_of(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "7 (a) b) S 3" this leaves " S 3", so the parent is 3.
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

}  // namespace

bool descends_from(long pid, long ancestor) {
  // Process trees are shallow; the bound only guards against a loop in what /proc says.
  for (int depth = 0; depth < 256 && pid > 0; ++depth) {
    if (pid == ancestor) return true;
    auto parent = parent_of(pid);
    if (!parent || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

std::string restart_program(const char* replacement, const Result<std::filesystem::path>& executable) {
  if (replacement && *replacement) return replacement;
  if (executable) return executable->string();
  return {};
}

}  // namespace shellkit
