// Start-up milestones for the developer log: "phase NAME MICROSECONDS [DETAIL]"
// at debug level, the time on the monotonic clock (CLOCK_MONOTONIC, the clock
// of g_get_monotonic_time), so that a tool watching the process can put them on
// its own time line. Nothing is formatted unless a debug sink is installed.
#pragma once

#include <string_view>

namespace shellkit::log {

void phase(std::string_view name, std::string_view detail = {});

}  // namespace shellkit::log
