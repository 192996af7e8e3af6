// Every identifier the capability table grants names a command that exists:
// a built-in group's or a plugin's that the shell registers. The tables are
// built as the application builds them, without a display.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/record.hpp"
#include "lib/plugins.hpp"
#include "platform/core/bridge_message.hpp"
#include "platform/builtin_commands.hpp"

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
// As a constant, the setting can be tested in an ordinary condition, so the test body compiles the
// same code in both kinds of build. It must agree with the setting the command tables were built
// with.
constexpr bool developer_extras = true;
#else
constexpr bool developer_extras = false;
#endif

TEST(CommandCoverage, EveryGrantedIdentifierHasAHandler) {
  const auto registered = ormi::lib::shell_plugins();
  const auto record = ormi::config::build_record(ormi::lib::permission_groups(registered));
  ASSERT_TRUE(record.has_value()) << record.message();
  const auto groups = shellkit::builtin_command_groups();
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
    auto command = table ? table->find(target->command) : shellkit::CommandTable::const_iterator();
    const bool handled = table && command != table->end() && command->second.served();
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
