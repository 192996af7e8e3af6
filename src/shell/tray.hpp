// The tray icon with "Open ORMI" and "Quit ORMI", and the app-wide menu handler.
#pragma once

#include "platform/app.hpp"

namespace ormi::shell {

// Builds the tray and its menu (first thing the setup step does).
shellkit::Status build_tray(shellkit::App& app);

// The app-wide menu-event handler: new_window, help_guide, help_contact.
void app_menu_handler(shellkit::App& app, const shellkit::MenuEvent& event);

}  // namespace ormi::shell
