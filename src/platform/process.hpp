// Starting programs, and facts about the running process.
#pragma once

#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/process_info.hpp"
#include "platform/result.hpp"

namespace shellkit {

// Starts a program found on the search path (or at a path) without a shell and
// without waiting for it. The child is reaped by a watcher so no zombie stays.
Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace shellkit
