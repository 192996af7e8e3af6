// The tray icon with "Open ORMI" and "Quit ORMI", and the app-wide menu handler.
//
// Which action a menu id asks for is decided by the pure functions below, so
// the id matching can be checked without a toolkit; this header therefore
// names the platform types without including them.
#pragma once

#include <string>
#include <string_view>

#include "ormi/build_settings.hpp"
#include "platform/core/result.hpp"

namespace shellkit {
class App;
struct MenuEvent;
}  // namespace shellkit

namespace ormi::shell {

inline constexpr std::string_view tray_id = "main-tray";
inline constexpr std::string_view tray_tooltip = "ORMI";

// Menu item ids: the tray's two, and the three the app-wide handler knows.
inline constexpr std::string_view open_item = "open";
inline constexpr std::string_view quit_item = "quit";
inline constexpr std::string_view new_window_item = "new_window";
inline constexpr std::string_view help_guide_item = "help_guide";
inline constexpr std::string_view help_contact_item = "help_contact";

enum class MenuAction { none, show_main, quit, new_window, open_guide, contact_support };

// The tray handler's decision: exactly "open" or "quit", byte for byte.
constexpr MenuAction tray_action(std::string_view id) {
  if (id == open_item) return MenuAction::show_main;
  if (id == quit_item) return MenuAction::quit;
  return MenuAction::none;
}

// The app-wide handler's decision: exactly "new_window", "help_guide" or "help_contact".
constexpr MenuAction app_menu_action(std::string_view id) {
  if (id == new_window_item) return MenuAction::new_window;
  if (id == help_guide_item) return MenuAction::open_guide;
  if (id == help_contact_item) return MenuAction::contact_support;
  return MenuAction::none;
}

// The service's documentation.
inline std::string guide_url() { return std::string(build::service_origin) + "/docs"; }

// A new support e-mail with its subject filled in.
inline std::string contact_url() {
  return "mailto:" + std::string(build::support_email) + "?subject=ORMI%20Support";
}

// Carries out an action (main thread, where menu events arrive).
// `activation_token`: the tray host's token for the click, which lets the
// desktop raise the main window over the one the user works in (empty: none).
void perform(shellkit::App& app, MenuAction action, std::string activation_token = {});

// Builds the tray and its menu (first thing the setup step does); the
// platform keeps the tray until exit.
shellkit::Status build_tray(shellkit::App& app);

// The tray's menu-event handler, added by build_tray: open and quit.
void tray_menu_handler(shellkit::App& app, const shellkit::MenuEvent& event);

// The app-wide menu-event handler: new_window, help_guide, help_contact.
void app_menu_handler(shellkit::App& app, const shellkit::MenuEvent& event);

}  // namespace ormi::shell
