/*
 * Writes a time-stamped milestone to the log, skipping even the clock read when debug is off.
 */
#include "platform/core/phase_log.hpp"

#include <time.h>

#include <string>

#include "platform/core/log.hpp"

namespace shellkit::log {

void phase(std::string_view name, std::string_view detail) {
  if (!enabled(Level::debug)) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, 2 s and 5000999 ns give 2005000; the remainder is cut off.
  const long long us = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  std::string line = "phase ";
  line += name;
  line += ' ';
  line += std::to_string(us);
  if (!detail.empty()) {
    line += ' ';
    line += detail;
  }
  write(Level::debug, line);
}

}  // namespace shellkit::log
