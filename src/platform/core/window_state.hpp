// What a window remembers of itself between runs: its page's size, whether it
// was maximized and (where windows can be placed) its position; read from a
// small JSON file that is never trusted: bounded, checked, clamped to the
// monitors present. Toolkit-free.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shellkit {

struct WindowPlacement {
  int width = 0;   // the page's size, logical pixels
  int height = 0;
  bool maximized = false;
  std::optional<std::pair<int, int>> position;  // the window's, root coordinates

  bool operator==(const WindowPlacement&) const = default;
};

struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// The file's largest size; anything larger is not read at all.
inline constexpr std::size_t max_window_state_bytes = 4096;
inline constexpr std::string_view window_state_file = "window-state.json";

// The placement of window `label` in the file's text, or nullopt when the text
// is not the file's form ({"<label>": {"width", "height", "maximized", "x", "y"}})
// or its values are out of all reason.
std::optional<WindowPlacement> read_window_state(std::string_view text, std::string_view label);
// The file's text with `label`'s placement put in (other windows' kept when `text` is the file's form).
std::string write_window_state(std::string_view text, std::string_view label, const WindowPlacement& placement);

// Fits a remembered placement to the monitors present (their work areas):
// at least `min_size`, at most the largest work area; a position only when the
// window overlaps a work area, moved to lie within it.
WindowPlacement fit_placement(WindowPlacement p, const std::vector<ScreenArea>& areas, std::pair<int, int> min_size);

}  // namespace shellkit
