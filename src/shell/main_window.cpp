#include "shell/main_window.hpp"

namespace ormi::shell {

void show_main(shellkit::App& app) {
  // Show, restore and focus, in this order, on the main loop. Raises asked for
  // faster than the main loop runs them (a flood of handoffs) make one.
  app.post_coalesced("show-main", [&app] {
    if (shellkit::Window* w = app.window(main_label)) {
      w->show();
      w->unminimize();
      w->focus();
    }
  });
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
