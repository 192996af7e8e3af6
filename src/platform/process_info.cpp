/*
 * Reads the running process's arguments and executable path from procfs, anew on each call.
 */
#include "platform/process_info.hpp"

#include <fstream>
#include <iterator>

#include "platform/os_error.hpp"

namespace shellkit {

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    // Without a final NUL the last argument ends with the data. Empty arguments keep their place:
    // "a\0\0b\0" gives "a", "" and "b".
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

}  // namespace shellkit
