#include "lib/run.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/handoff.hpp"
#include "lib/developer_log.hpp"
#include "lib/library_folder.hpp"
#include "lib/system_libraries.hpp"
#include "ormi/build_settings.hpp"
#include "platform/core/fatal.hpp"
#include "platform/core/phase_log.hpp"
#include "platform/core/process_info.hpp"

namespace ormi {
namespace {

constexpr const char* shell_library = "libormi-shell.so";

// The shell lives in the library folder: <prefix>/<library dir>/libormi-shell.so.
std::string shell_library_path() {
  auto folder = lib::library_folder();
  return folder ? (*folder / shell_library).string() : shell_library;
}

// Loads the shell library and finds one of its entries; a failure ends the process.
// The libraries it brings along bind their symbols on first call (RTLD_LAZY, as
// require_system_libraries loads GTK and WebKitGTK): binding every entry of the
// web engine and the toolkit up front costs a few milliseconds of every start,
// for calls most of which never happen. The shell library itself is linked to
// bind at load (-z now), so a symbol it needs that the host's libraries lack
// still fails here, with this message.
void* shell_entry(const char* name) {
  // What the shell library needs from the system first, so that a host
  // without it is told what to install.
  lib::require_system_libraries();
  const std::string path = shell_library_path();
  void* shell = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  void* entry = shell ? dlsym(shell, name) : nullptr;
  if (!entry) {
    const char* why = dlerror();
    shellkit::fatal(std::string("cannot load the shell: ") + (why ? why : "(unknown)"));
  }
  return entry;
}

}  // namespace

void run() {
  const std::vector<std::string> args = shellkit::process_args();
  // `ormi-desktop --release-info` prints the version and the updater's key of this build
  // (the release script checks an AppImage with it) and starts nothing.
  if (args.size() == 2 && args[1] == "--release-info") {
    auto info = reinterpret_cast<int (*)()>(shell_entry("ormi_shell_release_info"));
    shellkit::end_process(info());
  }
  // A later launch hands its arguments to the running shell and ends before
  // the toolkit and the web engine are even loaded. Everything else, the
  // single-instance plugin's own decision included, happens in the shell. A
  // restarted shell never hands over: the owner it finds is the process it
  // replaces, which passes the name on to it.
  lib::install_developer_log();
  shellkit::log::phase("program-started");
  if (!shellkit::restarted_from() &&
      desktop::hand_over_if_running(build::identifier, args, desktop::handoff_cwd())) {
    shellkit::end_process(0);
  }
  shellkit::log::phase("handoff-checked");
  auto start = reinterpret_cast<void (*)()>(shell_entry("ormi_shell_start"));
  shellkit::log::phase("shell-library-opened");
  start();
  shellkit::end_process(0);  // not reached: the shell ends the process
}

}  // namespace ormi
