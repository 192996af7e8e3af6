#pragma once

#include <string_view>

namespace ormi::bridge {

// Hands a URL to the desktop's default handler through `xdg-open`. Fire and
// forget: a failure to start it is not reported. Any thread.
void open_external(std::string_view url);

}  // namespace ormi::bridge
