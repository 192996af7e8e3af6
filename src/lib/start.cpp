/*
 * Assembles the application and runs it until the process ends. The plugins come first, because
 * their command tables determine the permissions that go into the context; the builder then takes
 * the plugins, the shell's handlers and finally the platform half of the context. The record half
 * stays here, since access decisions keep consulting it while the event loop runs.
 */
#include "lib/start.hpp"

#include <memory>

#include "bridge/shell_commands.hpp"
#include "lib/context_thread.hpp"
#include "lib/developer_log.hpp"
#include "lib/installation.hpp"
#include "lib/main_loop_probe.hpp"
#include "lib/plugins.hpp"
#include "platform/app.hpp"
#include "platform/core/fatal.hpp"
#include "platform/core/phase_log.hpp"
#include "shell/error_page.hpp"
#include "shell/main_window.hpp"
#include "shell/page_policy.hpp"
#include "shell/setup.hpp"
#include "shell/tray.hpp"

namespace ormi {

void start() {
  lib::install_developer_log();
  shellkit::log::phase("library-loaded");
  lib::Plugins plugins = lib::shell_plugins();
  // The record's permissions are those the plugins' command tables declare.
  auto permissions = lib::permission_groups(plugins);
  shellkit::Builder builder;
  // Leaves null pointers in the vector, so the permissions have to be collected before this loop.
  for (auto& plugin : plugins) builder.plugin(std::move(plugin));
  builder.bare_commands(bridge::shell_commands());
  builder.on_menu_event(shell::app_menu_handler);
  builder.setup(shell::setup);
  builder.on_window_event(shell::on_window_event);
  builder.on_new_window(shell::on_new_window_request).downloads(shell::download_hooks());
  builder.top_navigation(shell::top_navigation_rule());

  auto context = std::make_unique<lib::AppContext>(lib::build_context_on_thread(std::move(permissions)));
  shellkit::log::phase("context-built");
  // Kept aside because the next assignment replaces the whole page_care, including a limit the
  // test hooks may have set.
  const std::chrono::seconds hang_limit = context->platform.page_care.hang_limit;
  context->platform.page_care = shell::page_care();
  context->platform.page_care.hang_limit = hang_limit;
  // Points into the heap-allocated context, which outlives run(). Moving platform out below leaves
  // the record, and so this table, in place.
  const config::CapabilityTable* table = &context->record.table;
  context->platform.access = [table](std::string_view identifier, const shellkit::Caller& caller) {
    return table->decide(identifier, caller);
  };
  // The engine's own notifications go to the pages that may use the notification service.
  context->platform.notification_command = "plugin:notification|notify";

  auto app = builder.build(std::move(context->platform));
  // A launch handed over by the single-instance plugin arrives as an error too, so it is told
  // apart first and ends with status 0.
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
