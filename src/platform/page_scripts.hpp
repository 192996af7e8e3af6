// The platform's own page scripts, embedded at build time from js/.
#pragma once

#include <string_view>

namespace shellkit::scripts {
extern const std::string_view core_js;  // the global interface: invoke, callbacks, channels, events, windows
extern const std::string_view drag_js;  // the drag handle
extern const std::string_view log_js;   // services.log, the front of the log service
extern const std::string_view finish_js;  // after the services' scripts: services frozen
}  // namespace shellkit::scripts
