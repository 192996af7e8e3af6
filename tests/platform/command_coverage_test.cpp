// Every identifier the capability table grants names a command that exists:
// a built-in group's or a registered plugin's. The tables are built as the
// application builds them, without a display.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bridge/aux_windows.hpp"
#include "bridge/notifications.hpp"
#include "bridge/opener_plugin.hpp"
#include "bridge/process_plugin.hpp"
#include "config/record.hpp"
#include "desktop/deep_link_plugin.hpp"
#include "desktop/single_instance.hpp"
#include "platform/bridge_message.hpp"
#include "platform/builtin_commands.hpp"
#include "updates/updater_plugin.hpp"

namespace {

// Granted, but answered "Command <command> not found" by design: the
// notification service handles three of its commands on this desktop.
const std::set<std::string> unhandled_by_design = {
    "plugin:notification|batch",          "plugin:notification|cancel",
    "plugin:notification|check_permissions", "plugin:notification|create_channel",
    "plugin:notification|delete_channel", "plugin:notification|get_active",
    "plugin:notification|get_pending",    "plugin:notification|list_channels",
    "plugin:notification|permission_state", "plugin:notification|register_action_types",
    "plugin:notification|register_listener", "plugin:notification|remove_active",
    "plugin:notification|show",
};

#ifdef SHELLKIT_DEVELOPER_EXTRAS
constexpr bool developer_extras = true;
#else
constexpr bool developer_extras = false;
#endif

std::vector<std::unique_ptr<shellkit::Plugin>> plugins() {
  std::vector<std::unique_ptr<shellkit::Plugin>> p;
  p.push_back(ormi::desktop::make_single_instance_plugin([](const auto&...) {}));
  p.push_back(ormi::bridge::make_notification_plugin());
  p.push_back(ormi::bridge::make_opener_plugin());
  p.push_back(ormi::desktop::make_deep_link_plugin());
  p.push_back(ormi::updates::make_updater_plugin());
  p.push_back(ormi::bridge::make_process_plugin());
  p.push_back(ormi::bridge::make_ormi_notify_plugin());
  p.push_back(ormi::bridge::make_ormi_window_plugin());
  return p;
}

TEST(CommandCoverage, EveryGrantedIdentifierHasAHandler) {
  const auto record = ormi::config::build_record();
  ASSERT_TRUE(record.has_value()) << record.message();
  const auto groups = shellkit::builtin_command_groups();
  const auto registered = plugins();
  std::vector<std::string> missing, unexpectedly_handled;
  std::size_t granted = 0;
  for (const auto& [identifier, grants] : record->table.entries()) {
    ++granted;
    auto target = shellkit::split_plugin_identifier(identifier);
    ASSERT_TRUE(target.has_value()) << identifier;
    const shellkit::CommandTable* table = nullptr;
    if (auto g = groups.find(target->plugin); g != groups.end()) table = &g->second;
    for (const auto& p : registered) {
      if (!table && p->name() == target->plugin) table = &p->commands();
    }
    const bool handled = table && table->count(target->command);
    if (unhandled_by_design.count(identifier)) {
      if (handled) unexpectedly_handled.push_back(identifier);
    } else if (identifier == "plugin:webview|internal_toggle_devtools" && !developer_extras) {
      EXPECT_FALSE(handled) << "the inspector opens only in builds with developer extras";
    } else if (!handled) {
      missing.push_back(identifier);
    }
  }
  EXPECT_EQ(granted, 121u);
  EXPECT_EQ(missing, std::vector<std::string>{}) << "granted identifiers without a handler";
  EXPECT_EQ(unexpectedly_handled, std::vector<std::string>{});
}

}  // namespace
