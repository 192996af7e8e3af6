// The shell's own bare-named commands: open_in_browser, install_local_server.
#pragma once

#include <string_view>

#include "platform/core/invocation.hpp"

namespace ormi::bridge {

// The shell's bare-named commands, for the application's builder.
shellkit::CommandTable shell_commands();

// Whether `url` lies under the service or staging origin (origin + "/", byte for byte).
bool url_under_allowed_origin(std::string_view url, std::string_view service_origin, std::string_view staging_origin);

}  // namespace ormi::bridge
