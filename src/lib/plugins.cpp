/*
 * Creates the shell's plugins and derives their permissions from the same objects, so a command
 * added to a plugin's table reaches the record without a second list to maintain.
 */
#include "lib/plugins.hpp"

#include "bridge/aux_windows.hpp"
#include "bridge/notifications.hpp"
#include "bridge/opener_plugin.hpp"
#include "bridge/process_plugin.hpp"
#include "desktop/deep_link_plugin.hpp"
#include "desktop/single_instance.hpp"
#include "shell/deep_links.hpp"
#include "updates/updater_plugin.hpp"

namespace ormi::lib {

Plugins shell_plugins() {
  Plugins p;
  p.push_back(desktop::make_single_instance_plugin(shell::on_handoff));
  p.push_back(bridge::make_notification_plugin());
  p.push_back(bridge::make_opener_plugin());
  p.push_back(desktop::make_deep_link_plugin());
  p.push_back(updates::make_updater_plugin());
  p.push_back(bridge::make_process_plugin());
  p.push_back(bridge::make_ormi_notify_plugin());
  p.push_back(bridge::make_ormi_window_plugin());
  return p;
}

std::vector<config::PermissionNamespace> permission_groups(const Plugins& plugins) {
  std::vector<config::PermissionNamespace> groups;
  for (const auto& plugin : plugins) {
    // A plugin without commands contributes no permission namespace.
    if (!plugin->commands().empty()) groups.push_back(config::plugin_permissions(plugin->name(), plugin->commands()));
  }
  return groups;
}

// Makes a separate set of plugins just to read their command tables; it is destroyed when the
// statement ends, so none of them is started here.
shellkit::Result<config::Record> shell_record() { return config::build_record(permission_groups(shell_plugins())); }

}  // namespace ormi::lib
