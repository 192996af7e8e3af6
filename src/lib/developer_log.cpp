/*
 * Installs a standard error log sink when ORMI_LOG holds a level that parses; otherwise it does
 * nothing.
 */
#include "lib/developer_log.hpp"

#include <cstdlib>

#include "platform/core/log.hpp"

namespace ormi::lib {

void install_developer_log() {
  const char* level = std::getenv("ORMI_LOG");
  shellkit::log::Level max{};
  if (level && shellkit::log::parse_level(level, max)) shellkit::log::install_sink(shellkit::log::stderr_sink(), max);
}

}  // namespace ormi::lib
