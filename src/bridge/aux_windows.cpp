#include "bridge/aux_windows.hpp"

#include "config/record.hpp"
#include "platform/command_plugin.hpp"
#include "platform/core/log.hpp"

namespace ormi::bridge {

std::atomic<std::uint64_t> AUX_WINDOW_SEQ{1};

// An auxiliary window is the main window's description under a label of its own.
shellkit::WindowSpec aux_window_spec(std::string label) {
  shellkit::WindowSpec w = config::main_window_spec();
  w.label = std::move(label);
  return w;
}

std::string open_aux_window(const std::function<shellkit::Status(const shellkit::WindowSpec&)>& create) {
  // fetch_add returns the value before the increment, so the first label is "aux-1" and the next
  // "aux-2", and concurrent callers never get the same number.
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
    // The closure writes to locals through references, so this relies on run_on_main returning
    // only after the closure has run. An untouched outcome means success.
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
        // A creation failure ends in the log, so the page gets null either way.
        create_aux_window(inv.app);
        return nlohmann::json();
      },
      shellkit::Threading::worker);
  return shellkit::CommandPlugin::create("ormi-window", std::move(commands)).value();
}

}  // namespace ormi::bridge
