#include "shell/main_window.hpp"

#include <chrono>

namespace ormi::shell {

namespace {

// Raising a window costs the window manager and the X server a round of work;
// a flood of raises would keep them (and the main loop, waiting on them) busy.
constexpr std::chrono::milliseconds raise_spacing{100};

}  // namespace

void show_main(shellkit::App& app) {
  // Show, restore and focus, in this order, on the main loop. Raises asked for
  // while one waits make that one, and a stream of them raises once per 100 ms.
  app.post_coalesced("show-main", [&app] {
    if (shellkit::Window* w = app.window(main_label)) {
      w->show();
      w->unminimize();
      w->focus();
    }
  }, raise_spacing);
}

void adjust_main_window(shellkit::App& app) {
  if (shellkit::Window* w = app.window(main_label)) w->set_decorations(false);
}

void on_window_event(shellkit::Window& window, shellkit::WindowEvent& event) {
  if (event.kind != shellkit::WindowEvent::Kind::close_requested) return;
  if (window.label() != main_label) return;
  window.hide();
  event.prevent_close = true;
}

}  // namespace ormi::shell
