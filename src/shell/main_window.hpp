// The main window's lifecycle: it hides on close and `show_main` brings it back.
#pragma once

#include "platform/app.hpp"

namespace ormi::shell {

inline constexpr std::string_view main_label = "main";

// Shows, restores and focuses the main window. Any thread; the requests run on
// the main loop in that order. Does nothing when there is no main window.
void show_main(shellkit::App& app);

// Setup-step adjustment: the main window loses its native decorations.
void adjust_main_window(shellkit::App& app);

// The window-event handler: a close request on `main` hides it instead.
void on_window_event(shellkit::Window& window, shellkit::WindowEvent& event);

}  // namespace ormi::shell
