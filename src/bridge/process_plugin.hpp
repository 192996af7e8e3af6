// The process service: restart the application, or exit with a status.
#pragma once

#include <memory>

#include "platform/plugin.hpp"

namespace ormi::bridge {

std::unique_ptr<shellkit::Plugin> make_process_plugin();

}  // namespace ormi::bridge
