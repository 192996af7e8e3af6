// The path group: text operations on POSIX paths and the application's and
// user's standard directories. The operations touch no file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/invocation.hpp"
#include "platform/core/result.hpp"

namespace shellkit::commands {

inline constexpr std::size_t max_path_bytes = 4096;
inline constexpr std::size_t max_path_parts = 128;

// "." and ".." resolved, repeated separators collapsed, no trailing separator
// (except "/" itself); "" gives ".". A ".." above the root stays at the root;
// above a relative start it is kept.
std::string normalize_path(std::string_view path);
std::string join_paths(const std::vector<std::string>& parts);
// The parts from the right up to the first absolute one, on top of `cwd`.
std::string resolve_paths(const std::vector<std::string>& parts, std::string_view cwd);
std::string path_dirname(std::string_view path);
// The last component; `ext` is removed from its end unless it is all of it.
std::string path_basename(std::string_view path, std::string_view ext = {});
// From the last "." of the last component (not a leading one); "" without.
std::string path_extname(std::string_view path);

// The standard directory of a name ("home", "downloads", "appData", …) for an
// application; nothing for an unknown name, "" when the system has none.
std::optional<std::string> standard_directory(std::string_view name, const AppInfo& app);
// Every name standard_directory knows.
const std::vector<std::string_view>& standard_directory_names();

// `relative` inside `base`: it must be relative and stay below `base`.
Result<std::string> path_inside(std::string_view base, std::string_view relative);

CommandTable path_commands();

}  // namespace shellkit::commands
