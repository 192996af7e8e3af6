#include "bridge/aux_windows.hpp"

#include "platform/command_plugin.hpp"
#include "platform/log.hpp"

namespace ormi::bridge {

std::atomic<std::uint64_t> AUX_WINDOW_SEQ{1};

shellkit::WindowSpec aux_window_spec(std::string label) {
  shellkit::WindowSpec w;
  w.label = std::move(label);
  w.page = "index.html";
  w.title = "ORMI";
  w.width = 1280;
  w.height = 820;
  w.min_size = {{380, 500}};
  w.user_agent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
      "Safari/605.1.15";
  w.native_drag_drop = false;
  return w;
}

std::string open_aux_window(const std::function<shellkit::Status(const shellkit::WindowSpec&)>& create) {
  const std::uint64_t n = AUX_WINDOW_SEQ.fetch_add(1);
  std::string label = "aux-" + std::to_string(n);
  if (auto created = create(aux_window_spec(label)); !created) {
    shellkit::log::error("failed to create aux window: " + created.message());
  }
  return label;
}

void create_aux_window(shellkit::App& app) {
  open_aux_window([&app](const shellkit::WindowSpec& spec) -> shellkit::Status {
    shellkit::Status outcome;
    app.run_on_main([&] {
      auto window = app.create_window(spec);
      if (!window) {
        outcome = window.error();
        return;
      }
      (*window)->set_decorations(false);
    });
    return outcome;
  });
}

std::unique_ptr<shellkit::Plugin> make_ormi_window_plugin() {
  shellkit::CommandTable commands;
  commands["new_window"] = shellkit::answering(
      [](shellkit::Invocation& inv) -> shellkit::Answer {
        create_aux_window(inv.app);
        return nlohmann::json();
      },
      shellkit::Threading::worker);
  return shellkit::CommandPlugin::create("ormi-window", std::move(commands)).value();
}

}  // namespace ormi::bridge
