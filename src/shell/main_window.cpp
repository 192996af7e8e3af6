#include "shell/main_window.hpp"

#include <chrono>

#include "platform/core/assets.hpp"

namespace ormi::shell {

namespace {

// Raising a window costs the window manager and the X server a round of work;
// a flood of raises would keep them (and the main loop, waiting on them) busy.
constexpr std::chrono::milliseconds raise_spacing{100};

}  // namespace

void show_main(shellkit::App& app, std::string activation_token) {
  // Show, restore and focus, in this order, on the main loop. Raises asked for
  // while one waits make that one, and a stream of them raises once per 100 ms.
  // A raise that carries a token goes on its own: the token is the
  // desktop's permission for that raise.
  if (!activation_token.empty()) {
    app.post([&app, token = std::move(activation_token)] {
      // Before the main window exists (a launch handed over while this one
      // starts up) the token cannot be used: its launch is completed, or its
      // launcher would spin.
      if (shellkit::Window* w = app.window(main_label)) w->present(token);
      else shellkit::complete_launch(token);
    });
    return;
  }
  app.post_coalesced("show-main", [&app] {
    if (shellkit::Window* w = app.window(main_label)) {
      w->show();
      w->unminimize();
      w->focus();
    }
  }, raise_spacing);
}

void install_offline_frame(shellkit::App& app) {
  // Only a window that shows
  // the start page, which is the application's own content, is affected.
  app.events().listen(std::string(offline_event), [&app](const nlohmann::json& payload) {
    if (!payload.is_object() || !payload.contains("label") || !payload["label"].is_string()) return;
    app.post([&app, label = payload["label"].get<std::string>()] {
      shellkit::Window* w = app.window(label);
      const std::string local = std::string(shellkit::asset_scheme) + ":";
      if (w && w->url().rfind(local, 0) == 0) w->set_page_offline();
    });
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
