// The webview group: the application's web views (one per window), their
// place and size in the window, and, in builds with developer extras, the
// web inspector.
#pragma once

#include "platform/core/invocation.hpp"

namespace shellkit::commands {

CommandTable webview_commands();

}  // namespace shellkit::commands
