// The application's library folder, beside the program: <prefix>/<library dir>,
// in the build tree as in an install. The program finds the shell library there,
// and the shell its web-process extension.
#pragma once

#include <filesystem>
#include <optional>

#include "ormi/build_settings.hpp"
#include "platform/core/process_info.hpp"

namespace ormi::lib {

inline std::optional<std::filesystem::path> library_folder() {
  auto exe = shellkit::executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path().parent_path() / build::library_dir;
}

}  // namespace ormi::lib
