// The one way the process ends early: start-up failures write their message
// on one line of standard error and end with their status; no exit hook runs.
#pragma once

#include <string_view>

namespace shellkit {

// Flushes what was written and ends the process with `status` at once.
[[noreturn]] void end_process(int status);

// Writes `message` and a newline to standard error, completes the process's
// own startup notification while it still has one (complete_own_startup) and
// ends with `status`.
[[noreturn]] void fatal(std::string_view message, int status = 1);

}  // namespace shellkit
