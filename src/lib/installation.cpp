#include "lib/installation.hpp"

#include <cstdlib>

#include "lib/library_folder.hpp"
#include "platform/process_info.hpp"

namespace ormi::lib {

void describe_installation(shellkit::Context& context) {
  if (auto folder = library_folder()) context.web_extensions_dir = *folder / "web-extensions";
  // An AppImage's files (mounted or extracted) stay readable inside the sandbox.
  if (const char* appdir = std::getenv("APPDIR"); appdir && *appdir) context.sandbox_read_paths.emplace_back(appdir);
  // A restart starts the AppImage again rather than the program inside its
  // mount, which goes away with this process. An empty APPIMAGE names none.
  context.restart_program = [] {
    return shellkit::restart_program(std::getenv("APPIMAGE"), shellkit::executable_path());
  };
}

}  // namespace ormi::lib
