// Facts about the running process, toolkit-free.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace shellkit {

// The process's own argument vector, program path first, as the kernel holds
// it (bytes, not necessarily UTF-8).
std::vector<std::string> process_args();
// The path of the running executable.
Result<std::filesystem::path> executable_path();

}  // namespace shellkit
