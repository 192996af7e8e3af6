// The window group's monitor and pointer queries.
#pragma once

#include "platform/core/invocation.hpp"

namespace shellkit::commands {

// Adds current_monitor, primary_monitor, available_monitors,
// monitor_from_point, cursor_position, activity_name and scene_identifier.
void add_monitor_commands(CommandTable& window_group);

}  // namespace shellkit::commands
