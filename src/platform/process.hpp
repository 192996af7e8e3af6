// Starting programs, and facts about the running process.
#pragma once

#include <string>
#include <vector>

#include "platform/core/os_error.hpp"
#include "platform/core/process_info.hpp"
#include "platform/core/result.hpp"

namespace shellkit {

// Starts a program found on the search path (or at a path) without a shell and
// without waiting for it. The child is reaped by a watcher so no zombie stays.
Status spawn_detached(const std::vector<std::string>& argv);
// The same for the copy of the program that is to take this process's place:
// it gets restart_mark_env with this process's id. Returns the child's id.
Result<long> spawn_successor(const std::vector<std::string>& argv);

}  // namespace shellkit
