// Command groups that every application has: app, event, window, resources,
// path, image, webview, menu and tray. Building the tables touches no toolkit.
#pragma once

#include <map>
#include <string>

#include "platform/core/invocation.hpp"

namespace shellkit {

std::map<std::string, CommandTable, std::less<>> builtin_command_groups();

// The platform's own version, reported by plugin:app|platform_version.
inline constexpr std::string_view platform_version = "0.1.0";

}  // namespace shellkit
