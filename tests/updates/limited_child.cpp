/*
 * Measures the process's address space and runs a function in a forked child under a limit built
 * on that measure. The child's text comes back through a pipe.
 */
#include "limited_child.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace ormi::updates::testing {

std::size_t address_space() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kib;
      break;
    }
    status.ignore(4096, '\n');
  }
  return kib * 1024;
}

std::string run_with_memory_limit(std::size_t headroom, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    // Measured in the child, so headroom counts from what it already has mapped.
    rlimit limit{address_space() + headroom, RLIM_INFINITY};
    text = ::setrlimit(RLIMIT_AS, &limit) != 0 ? "setrlimit failed" : body();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  // Reading to the end before waitpid matters: a child with more text than the pipe holds would
  // otherwise block for ever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return text;
}

}  // namespace ormi::updates::testing
