// Facts about the running process, toolkit-free.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace shellkit {

// The process's own argument vector, program path first, as the kernel holds
// it (bytes, not necessarily UTF-8).
std::vector<std::string> process_args();
// The path of the running executable.
Result<std::filesystem::path> executable_path();

// A process that App::restart() starts finds in this environment variable the
// id of the process it replaces. Programs started otherwise never inherit it.
inline constexpr std::string_view restart_mark_env = "SHELLKIT_RESTART_OF";
// The id of the process this one was started to replace, if it was.
std::optional<long> restarted_from();
// Whether `pid` is `ancestor` or a descendant of it, by the chain of parents.
bool descends_from(long pid, long ancestor);
// What a restart starts: `replacement` (a program that stands for this one,
// such as the file it was unpacked from) when it is set and not empty, else
// the executable's own path; empty when neither is known.
std::string restart_program(const char* replacement, const Result<std::filesystem::path>& executable);

}  // namespace shellkit
