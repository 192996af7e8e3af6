#include "shell/main_window.hpp"

namespace ormi::shell {

namespace {

// Runs `fn` on the main window, on the main loop, if the window exists then.
void with_main(shellkit::App& app, void (*fn)(shellkit::Window&)) {
  app.post([&app, fn] {
    if (shellkit::Window* w = app.window(main_label)) fn(*w);
  });
}

}  // namespace

void show_main(shellkit::App& app) {
  with_main(app, [](shellkit::Window& w) { w.show(); });
  with_main(app, [](shellkit::Window& w) { w.unminimize(); });
  with_main(app, [](shellkit::Window& w) { w.focus(); });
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
