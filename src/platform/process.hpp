// Facts about the running process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace shellkit {

// The process's own argument vector, program path first, as the kernel holds
// it (bytes, not necessarily UTF-8).
std::vector<std::string> process_args();
// The path of the running executable.
Result<std::filesystem::path> executable_path();
// Starts a program found on the search path (or at a path) without a shell and
// without waiting for it. The child is reaped by a watcher so no zombie stays.
Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace shellkit
