#include "lib/start.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "bridge/aux_windows.hpp"
#include "bridge/notifications.hpp"
#include "bridge/opener_plugin.hpp"
#include "bridge/process_plugin.hpp"
#include "bridge/shell_commands.hpp"
#include "desktop/deep_link_plugin.hpp"
#include "desktop/single_instance.hpp"
#include "lib/context_thread.hpp"
#include "lib/developer_log.hpp"
#include "lib/installation.hpp"
#include "lib/main_loop_probe.hpp"
#include "platform/app.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/phase_log.hpp"
#include "shell/deep_links.hpp"
#include "shell/error_page.hpp"
#include "shell/main_window.hpp"
#include "shell/page_policy.hpp"
#include "shell/setup.hpp"
#include "shell/tray.hpp"
#include "updates/updater_plugin.hpp"

namespace ormi {

void start() {
  lib::install_developer_log();
  shellkit::log::phase("library-loaded");
  shellkit::Builder builder;
  builder.plugin(desktop::make_single_instance_plugin(shell::on_handoff))
      .plugin(bridge::make_notification_plugin())
      .plugin(bridge::make_opener_plugin())
      .plugin(desktop::make_deep_link_plugin())
      .plugin(updates::make_updater_plugin())
      .plugin(bridge::make_process_plugin())
      .plugin(bridge::make_ormi_notify_plugin())
      .plugin(bridge::make_ormi_window_plugin());
  builder.invoke_handler(bridge::handle_shell_command);
  builder.on_menu_event(shell::app_menu_handler);
  builder.setup(shell::setup);
  builder.on_window_event(shell::on_window_event);
  builder.on_new_window(shell::on_new_window_request).downloads(shell::download_hooks());

  auto context = std::make_unique<lib::AppContext>(lib::build_context_on_thread());
  shellkit::log::phase("context-built");
  const std::chrono::seconds hang_limit = context->platform.page_care.hang_limit;
  context->platform.page_care = shell::page_care();
  context->platform.page_care.hang_limit = hang_limit;
  const config::CapabilityTable* table = &context->record.table;
  context->platform.access = [table](std::string_view identifier, const shellkit::Caller& caller) {
    return table->decide(identifier, caller);
  };

  auto app = builder.build(std::move(context->platform));
  if (!app && shellkit::is_handed_over(app.error())) shellkit::end_process(0);
  if (!app) shellkit::fatal("error while building the application: " + app.message());
  lib::provide_appimage_icon(**app);
  int status = (*app)->run([](shellkit::App&, shellkit::RunEvent& event) {
    if (event.kind == shellkit::RunEvent::Kind::ready) lib::start_main_loop_probe();
  });
  shellkit::end_process(status);
}

}  // namespace ormi

// The shell library's entry, looked up by the executable after it has loaded it.
extern "C" __attribute__((visibility("default"))) void ormi_shell_start() { ormi::start(); }
