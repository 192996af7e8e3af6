// The app group's listeners: a page hears the application-level events that
// services emit as "app://<event>".
#pragma once

#include "platform/core/invocation.hpp"

namespace shellkit::commands {

// Adds register_listener and remove_listener.
void add_listener_commands(CommandTable& app_group);

}  // namespace shellkit::commands
