// The main window's lifecycle: it hides on close and `show_main` brings it back.
#pragma once

#include <string>

#include "platform/app.hpp"

namespace ormi::shell {

inline constexpr std::string_view main_label = "main";

// Shows, restores and focuses the main window. Any thread; the requests run on
// the main loop in that order. Does nothing when there is no main window.
// `activation_token`: the launcher's XDG activation token or startup id that
// lets the desktop bring the window over the one the user works in (a later
// launch's, a tray host's); empty for none.
void show_main(shellkit::App& app, std::string activation_token = {});

// The event the start page emits while it cannot reach the service, with
// {label}: that window shows its title bar until its next page.
inline constexpr std::string_view offline_event = "start-page://offline";
void install_offline_frame(shellkit::App& app);

// Setup-step adjustment: the main window loses its native decorations.
void adjust_main_window(shellkit::App& app);

// The window-event handler: a close request on `main` hides it instead.
void on_window_event(shellkit::Window& window, shellkit::WindowEvent& event);

}  // namespace ormi::shell
