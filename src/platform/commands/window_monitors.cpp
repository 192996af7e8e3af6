/*
 * Answers questions about monitors and the pointer from GDK's default display. GDK reports logical
 * units, and the commands multiply them by a scale factor, the monitor's own for monitors and the
 * calling window's for the pointer. Without a display the monitor queries answer null or an empty
 * list, while the pointer query fails.
 */
#include "platform/commands/window_monitors.hpp"

#include <gtk/gtk.h>

#include <cmath>

#include "platform/app.hpp"
#include "platform/commands/group.hpp"

namespace shellkit::commands {
namespace {

// Positions and sizes in physical pixels, as the other window queries give them.
nlohmann::json rect_json(const GdkRectangle& r, int scale) {
  return {{"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
          {"size", {{"width", r.width * scale}, {"height", r.height * scale}}}};
}

// A null monitor gives JSON null, so callers can pass on what GDK returned unchecked. The
// geometry's position and size sit at the top level, those of the work area under "workArea".
nlohmann::json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(m, &geometry);
  gdk_monitor_get_workarea(m, &work);
  const int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  nlohmann::json j = rect_json(geometry, scale);
  j["name"] = model ? nlohmann::json(model) : nlohmann::json(nullptr);
  j["scaleFactor"] = scale;
  j["workArea"] = rect_json(work, scale);
  return j;
}

// Null when GDK has no default display, so each command tests it before use.
GdkDisplay* display() { return gdk_display_get_default(); }

Result<double> coordinate(const Args& a, std::string_view key) {
  auto v = TRY(a.required<double>(key));
  // NaN would pass the range test, as comparing it is always false; hence the separate test for
  // finite values.
  if (!std::isfinite(v) || std::fabs(v) > 1e9) return a.invalid(key, "not a coordinate");
  return v;
}

}  // namespace

void add_monitor_commands(CommandTable& t) {
  t["current_monitor"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto w = TRY(window_arg(inv));
    // A window has no GdkWindow until it is realized; the answer is null until then.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk()));
    if (!gdk || !display()) return nlohmann::json(nullptr);
    return monitor_json(gdk_display_get_monitor_at_window(display(), gdk));
  });
  t["primary_monitor"] = answering([](Invocation&) -> Result<nlohmann::json> {
    if (!display()) return nlohmann::json(nullptr);
    GdkMonitor* m = gdk_display_get_primary_monitor(display());
    // Without a primary monitor configured, the first one stands in.
    if (!m && gdk_display_get_n_monitors(display()) > 0) m = gdk_display_get_monitor(display(), 0);
    return monitor_json(m);
  });
  t["available_monitors"] = answering([](Invocation&) -> Result<nlohmann::json> {
    nlohmann::json all = nlohmann::json::array();
    if (!display()) return all;
    for (int i = 0; i < gdk_display_get_n_monitors(display()); ++i) all.push_back(monitor_json(gdk_display_get_monitor(display(), i)));
    return all;
  });
  t["monitor_from_point"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    Args a = inv.arguments();
    auto x = TRY(coordinate(a, "x"));
    auto y = TRY(coordinate(a, "y"));
    if (!display()) return nlohmann::json(nullptr);
    for (int i = 0; i < gdk_display_get_n_monitors(display()); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display(), i);
      GdkRectangle r{};
      gdk_monitor_get_geometry(m, &r);
      const int s = gdk_monitor_get_scale_factor(m);
      // The left and top edges belong to a monitor, the right and bottom ones don't. With two
      // monitors 1920 wide side by side at scale 1, x = 1919 is on the first and x = 1920 on the
      // second.
      if (x >= r.x * s && x < (r.x + r.width) * s && y >= r.y * s && y < (r.y + r.height) * s) return monitor_json(m);
    }
    return nlohmann::json(nullptr);
  });
  t["cursor_position"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    GdkSeat* seat = display() ? gdk_display_get_default_seat(display()) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("there is no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    Window* w = inv.app.window(inv.caller.window_label);
    // Falls back to 1 when the calling window is no longer found. A pointer at 100, 50 with scale
    // 2 is reported as 200, 100.
    const double scale = w ? w->scale_factor() : 1.0;
    return nlohmann::json{{"x", x * scale}, {"y", y * scale}};
  });
  t["activity_name"] = unsupported("activity_name");
  t["scene_identifier"] = unsupported("scene_identifier");
}

}  // namespace shellkit::commands
