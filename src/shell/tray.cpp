#include "shell/tray.hpp"

namespace ormi::shell {

shellkit::Status build_tray(shellkit::App&) { return {}; }

void app_menu_handler(shellkit::App&, const shellkit::MenuEvent&) {}

}  // namespace ormi::shell
