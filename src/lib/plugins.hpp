// The shell's plugins, in one list: start-up registers them, their command
// tables give the record builder their permissions, and the tests check the
// capability table against the same list.
#pragma once

#include <memory>
#include <vector>

#include "config/record.hpp"
#include "platform/plugin.hpp"

namespace ormi::lib {

using Plugins = std::vector<std::unique_ptr<shellkit::Plugin>>;

// In the order they start: single-instance (which may hand this launch over
// before any later one starts), notification, opener, deep-link, updater,
// process, ormi-notify, ormi-window.
Plugins shell_plugins();

// The permissions each plugin's command table declares, for `config::build_record`.
std::vector<config::PermissionNamespace> permission_groups(const Plugins& plugins);

// The configuration record with the permissions of the shell's plugins.
shellkit::Result<config::Record> shell_record();

}  // namespace ormi::lib
