// Where windows keep their placement between runs: one small file in the
// application's folder, read once, written whole (a temporary file renamed
// over it, mode 0600) when a placement changes. Main thread only.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/window_state.hpp"

namespace shellkit {

class WindowMemory {
 public:
  explicit WindowMemory(std::filesystem::path dir);

  // The placement remembered for `label`; nullopt when there is none or the
  // file is missing, unreadable or malformed (said in the debug log).
  std::optional<WindowPlacement> recall(std::string_view label);
  // Keeps `placement` for `label`, writing the file when it changed.
  void keep(std::string_view label, const WindowPlacement& placement);

 private:
  std::string read_text();

  std::filesystem::path dir_;
  std::map<std::string, WindowPlacement, std::less<>> kept_;
};

}  // namespace shellkit
