#include "lib/run.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/handoff.hpp"
#include "platform/process_info.hpp"

namespace ormi {
namespace {

constexpr const char* identifier = "dev.solvar.ormi";
constexpr const char* shell_library = "libormi-shell.so";

// The shell lives beside the program: <prefix>/lib/ormi-desktop/libormi-shell.so.
std::string shell_library_path() {
  auto exe = shellkit::executable_path();
  if (!exe) return shell_library;
  return (exe->parent_path().parent_path() / "lib" / "ormi-desktop" / shell_library).string();
}

}  // namespace

void run() {
  // A later launch hands its arguments to the running shell and ends before
  // the toolkit and the web engine are even loaded. Everything else, the
  // single-instance plugin's own decision included, happens in the shell. A
  // restarted shell never hands over: the owner it finds is the process it
  // replaces, which passes the name on to it.
  if (!shellkit::restarted_from() &&
      desktop::hand_over_if_running(identifier, shellkit::process_args(), desktop::handoff_cwd())) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  const std::string path = shell_library_path();
  void* shell = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!shell) {
    std::fprintf(stderr, "cannot load the shell: %s\n", dlerror());
    std::exit(1);
  }
  auto start = reinterpret_cast<void (*)()>(dlsym(shell, "ormi_shell_start"));
  if (!start) {
    std::fprintf(stderr, "cannot load the shell: %s\n", dlerror());
    std::exit(1);
  }
  start();
  std::_Exit(0);  // not reached: the shell ends the process
}

}  // namespace ormi
