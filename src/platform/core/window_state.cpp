/*
 * Keeps window placements in one JSON object with an entry per window label, and adapts a
 * placement to the monitors present. Reading yields nothing for an entry that breaks a rule, while
 * writing replaces one label's entry and carries the others over. fit_placement() works on plain
 * numbers, apart from the JSON.
 */
#include "platform/core/window_state.hpp"

#include <algorithm>

#include "platform/core/json_read.hpp"

namespace shellkit {

namespace {

// Beyond any screen there is.
constexpr int max_extent = 32768;

std::optional<int> int_in(const nlohmann::json& o, const char* key, int lo, int hi) {
  auto it = o.find(key);
  // A fraction such as 800.5 or a string such as "800" is treated like a missing key.
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<long long>();
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<nlohmann::json> parse_object(std::string_view text) {
  if (text.size() > max_window_state_bytes) return std::nullopt;
  auto doc = read_json(text, JsonLimits{max_window_state_bytes, 8});
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// Shared area in pixels. A window at 1800,1000 of 800x600 on a 1920x1080 area at 0,0 shares 120 *
// 80 = 9600. Both sides must be positive, since two negative gaps would multiply to a positive
// area.
long long overlap(const ScreenArea& a, int x, int y, int w, int h) {
  long long ox = std::min<long long>(a.x + a.width, x + w) - std::max(a.x, x);
  long long oy = std::min<long long>(a.y + a.height, y + h) - std::max(a.y, y);
  return ox > 0 && oy > 0 ? ox * oy : 0;
}

}  // namespace

std::optional<WindowPlacement> read_window_state(std::string_view text, std::string_view label) {
  auto doc = parse_object(text);
  if (!doc) return std::nullopt;
  auto it = doc->find(std::string(label));
  if (it == doc->end() || !it->is_object()) return std::nullopt;
  const nlohmann::json& o = *it;
  auto width = int_in(o, "width", 1, max_extent);
  auto height = int_in(o, "height", 1, max_extent);
  auto maximized = o.find("maximized");
  if (!width || !height || maximized == o.end() || !maximized->is_boolean()) return std::nullopt;
  WindowPlacement p{*width, *height, maximized->get<bool>(), std::nullopt};
  // The position is optional but comes as a pair: one coordinate alone, or one out of range,
  // rejects the entire entry.
  auto x = int_in(o, "x", -max_extent, max_extent);
  auto y = int_in(o, "y", -max_extent, max_extent);
  if (x && y) p.position = std::make_pair(*x, *y);
  else if (o.contains("x") || o.contains("y")) return std::nullopt;
  return p;
}

std::string write_window_state(std::string_view text, std::string_view label, const WindowPlacement& p) {
  // Text that is too long or not a JSON object counts as empty, so saving starts over with this
  // label alone.
  nlohmann::json doc = parse_object(text).value_or(nlohmann::json::object());
  nlohmann::json entry{{"width", p.width}, {"height", p.height}, {"maximized", p.maximized}};
  if (p.position) {
    entry["x"] = p.position->first;
    entry["y"] = p.position->second;
  }
  doc[std::string(label)] = std::move(entry);
  std::string out = doc.dump(2) + "\n";
  // Never more than a reader takes: the other windows' entries go first.
  if (out.size() > max_window_state_bytes) out = nlohmann::json{{std::string(label), doc[std::string(label)]}}.dump(2) + "\n";
  return out;
}

WindowPlacement fit_placement(WindowPlacement p, const std::vector<ScreenArea>& areas, std::pair<int, int> min_size) {
  int max_w = 0, max_h = 0;
  for (const auto& a : areas) {
    max_w = std::max(max_w, a.width);
    max_h = std::max(max_h, a.height);
  }
  if (max_w > 0) p.width = std::min(p.width, max_w);
  if (max_h > 0) p.height = std::min(p.height, max_h);
  // Applied after the monitor limit, so the minimum size wins even where it exceeds the largest
  // monitor.
  p.width = std::max(p.width, min_size.first);
  p.height = std::max(p.height, min_size.second);
  if (!p.position) return p;
  auto [x, y] = *p.position;
  const ScreenArea* best = nullptr;
  long long best_overlap = 0;
  for (const auto& a : areas) {
    long long o = overlap(a, x, y, p.width, p.height);
    // The strict comparison keeps the earlier area on a tie and leaves best null when nothing
    // overlaps.
    if (o > best_overlap) {
      best_overlap = o;
      best = &a;
    }
  }
  if (!best) {
    p.position.reset();  // off every monitor: the window manager places it
    return p;
  }
  // The inner max keeps clamp's upper bound from falling below its lower one when the window is
  // wider than the area; it then sits at the left edge. An 800 wide window at x 1800 on a 1920
  // wide area at 0 moves to 1120.
  x = std::clamp(x, best->x, std::max(best->x, best->x + best->width - p.width));
  y = std::clamp(y, best->y, std::max(best->y, best->y + best->height - p.height));
  p.position = std::make_pair(x, y);
  return p;
}

}  // namespace shellkit
