#include "lib/installation.hpp"

#include <cstdlib>

#include <glib.h>

#include "bridge/notification_service.hpp"
#include "desktop/user_icon.hpp"
#include "lib/library_folder.hpp"
#include "platform/core/log.hpp"
#include "platform/core/process_info.hpp"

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

void provide_appimage_icon(shellkit::App& app) {
  const char* appdir = std::getenv("APPDIR");
  if (!appdir || !*appdir || !g_path_is_absolute(appdir)) return;
  std::string name = bridge::executable_name();
  std::filesystem::path source = std::filesystem::path(appdir) / "usr/share/icons/hicolor/128x128/apps" / (name + ".png");
  std::filesystem::path data_home = g_get_user_data_dir();
  app.workers().spawn([source = std::move(source), data_home = std::move(data_home), name = std::move(name)] {
    if (auto put = desktop::provide_user_icon(source, data_home, "128x128", name); !put)
      shellkit::log::debug("the notification icon stays unset: " + put.message());
  });
}

}  // namespace ormi::lib
