#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace ormi::bridge {

// Hands a URL to the desktop's default handler through `xdg-open`. Fire and
// forget: a failure to start it is not reported. Any thread.
void open_external(std::string_view url);

// The one place the desktop's URL handler is started: tries `launchers` (each
// a program with its leading arguments) in order with `url` appended; the
// first that starts wins and none is waited for. Fails with "no launcher
// worked, at least one error: <program>: <why>" for the first failure.
shellkit::Status start_url_handler(std::string_view url, const std::vector<std::vector<std::string>>& launchers);

}  // namespace ormi::bridge
