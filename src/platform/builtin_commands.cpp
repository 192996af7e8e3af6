#include "platform/builtin_commands.hpp"

#include "platform/app.hpp"
#include "platform/commands/app_listeners.hpp"
#include "platform/commands/group.hpp"
#include "platform/commands/image.hpp"
#include "platform/commands/menu.hpp"
#include "platform/commands/path.hpp"
#include "platform/commands/tray_commands.hpp"
#include "platform/commands/webview.hpp"
#include "platform/commands/window_monitors.hpp"

namespace shellkit {
namespace {

using commands::on_main;

// ---- app

CommandTable app_group() {
  CommandTable t;
  t["version"] = on_main([](Invocation& inv) { inv.reply.resolve(inv.app.info().version); });
  t["name"] = on_main([](Invocation& inv) { inv.reply.resolve(inv.app.info().product_name); });
  t["identifier"] = on_main([](Invocation& inv) { inv.reply.resolve(inv.app.info().identifier); });
  t["platform_version"] = on_main([](Invocation& inv) { inv.reply.resolve(std::string(platform_version)); });
  t["bundle_type"] = on_main([](Invocation& inv) { inv.reply.resolve(inv.app.info().package_kind); });
  t["supports_multiple_windows"] = on_main([](Invocation& inv) { inv.reply.resolve(true); });
  commands::add_listener_commands(t);
  return t;
}

// ---- event

Result<EventTarget> read_target(const Args& a, std::string_view key) {
  auto raw = a.required<nlohmann::json>(key);
  if (!raw) return raw.error();
  const nlohmann::json& t = *raw;
  if (!t.is_object() || !t.contains("kind") || !t["kind"].is_string()) return a.invalid(key, "expected an event target");
  const std::string kind = t["kind"].get<std::string>();
  if (kind == "Any") return EventTarget::any();
  if (kind == "AnyLabel") {
    if (!t.contains("label") || !t["label"].is_string()) return a.invalid(key, "an AnyLabel target needs a label");
    return EventTarget::window(t["label"].get<std::string>());
  }
  return a.invalid(key, "unknown event target kind `" + kind + "`");
}

Status check_name(const std::string& event) {
  if (!valid_event_name(event)) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return {};
}

CommandTable event_group() {
  CommandTable t;
  t["listen"] = on_main([](Invocation& inv) {
    Args a = inv.arguments();
    auto event = a.required<std::string>("event");
    if (!event) return inv.reply.reject(event.message());
    if (auto s = check_name(*event); !s) return inv.reply.reject(s.message());
    auto target = read_target(a, "target");
    if (!target) return inv.reply.reject(target.message());
    auto handler = a.required<std::uint64_t>("handler");
    if (!handler) return inv.reply.reject(handler.message());
    if (!inv.app.events().room_for_page(inv.caller.webview_id)) return inv.reply.reject(too_many_listeners());
    Channel channel = inv.callback_channel(*handler);
    std::uint64_t id = inv.app.events().listen_page(*event, *target, channel, inv.caller.window_label);
    inv.reply.resolve(id);
  });
  t["unlisten"] = on_main([](Invocation& inv) {
    Args a = inv.arguments();
    auto event = a.required<std::string>("event");
    if (!event) return inv.reply.reject(event.message());
    if (auto s = check_name(*event); !s) return inv.reply.reject(s.message());
    auto id = a.required<std::uint64_t>("eventId");
    if (!id) return inv.reply.reject(id.message());
    // An unknown id is already gone (or not the page's to take): nothing to do.
    inv.app.events().unlisten_page(inv.caller.webview_id, *id);
    inv.reply.resolve();
  });
  t["emit"] = on_main([](Invocation& inv) {
    Args a = inv.arguments();
    auto event = a.required<std::string>("event");
    if (!event) return inv.reply.reject(event.message());
    if (auto s = check_name(*event); !s) return inv.reply.reject(s.message());
    auto payload = a.optional<nlohmann::json>("payload");
    if (!payload) return inv.reply.reject(payload.message());
    inv.reply.answer(inv.app.events().emit(*event, payload->value_or(nullptr)));
  });
  t["emit_to"] = on_main([](Invocation& inv) {
    Args a = inv.arguments();
    auto target = read_target(a, "target");
    if (!target) return inv.reply.reject(target.message());
    auto event = a.required<std::string>("event");
    if (!event) return inv.reply.reject(event.message());
    if (auto s = check_name(*event); !s) return inv.reply.reject(s.message());
    auto payload = a.optional<nlohmann::json>("payload");
    if (!payload) return inv.reply.reject(payload.message());
    inv.reply.answer(inv.app.events().emit(*event, payload->value_or(nullptr), *target));
  });
  return t;
}

// ---- window

// The window a command acts on: `label` when given, else the caller's own.
Result<Window*> target_window(Invocation& inv) {
  auto label = inv.arguments().optional<std::string>("label");
  if (!label) return label.error();
  std::string name = label->value_or(inv.caller.window_label);
  Window* w = inv.app.window(name);
  if (!w) return fail("window not found");
  return w;
}

Command window_action(std::function<void(Window&)> action) {
  return on_main([action = std::move(action)](Invocation& inv) {
    auto w = target_window(inv);
    if (!w) return inv.reply.reject(w.message());
    action(**w);
    inv.reply.resolve();
  });
}

Command window_query(std::function<nlohmann::json(Window&)> query) {
  return on_main([query = std::move(query)](Invocation& inv) {
    auto w = target_window(inv);
    if (!w) return inv.reply.reject(w.message());
    inv.reply.resolve(query(**w));
  });
}

nlohmann::json size_json(std::pair<int, int> s) { return {{"width", s.first}, {"height", s.second}}; }

CommandTable window_group() {
  CommandTable t;
  t["close"] = window_action([](Window& w) { w.request_close(); });
  t["minimize"] = window_action([](Window& w) { w.minimize(); });
  t["toggle_maximize"] = window_action([](Window& w) { w.toggle_maximize(); });
  t["internal_toggle_maximize"] = window_action([](Window& w) {
    if (w.is_resizable()) w.toggle_maximize();
  });
  t["start_dragging"] = on_main([](Invocation& inv) {
    auto w = target_window(inv);
    if (!w) return inv.reply.reject(w.message());
    inv.reply.answer((*w)->start_dragging());
  });
  t["is_fullscreen"] = window_query([](Window& w) { return w.is_fullscreen(); });
  t["is_maximized"] = window_query([](Window& w) { return w.is_maximized(); });
  t["is_minimized"] = window_query([](Window& w) { return w.is_minimized(); });
  t["is_visible"] = window_query([](Window& w) { return w.is_visible(); });
  t["is_focused"] = window_query([](Window& w) { return w.is_focused(); });
  t["is_decorated"] = window_query([](Window& w) { return w.is_decorated(); });
  t["is_resizable"] = window_query([](Window& w) { return w.is_resizable(); });
  t["is_maximizable"] = window_query([](Window& w) { return w.is_resizable(); });
  t["is_minimizable"] = window_query([](Window&) { return true; });
  t["is_closable"] = window_query([](Window&) { return true; });
  t["is_enabled"] = window_query([](Window&) { return true; });
  t["is_always_on_top"] = window_query([](Window&) { return false; });
  t["title"] = window_query([](Window& w) { return w.title(); });
  t["inner_size"] = window_query([](Window& w) {
    auto [x, y] = w.inner_size();
    double s = w.scale_factor();
    return size_json({static_cast<int>(x * s), static_cast<int>(y * s)});
  });
  t["outer_size"] = window_query([](Window& w) {
    auto [x, y] = w.outer_size();
    double s = w.scale_factor();
    return size_json({static_cast<int>(x * s), static_cast<int>(y * s)});
  });
  t["outer_position"] = window_query([](Window& w) {
    auto [x, y] = w.position();
    return nlohmann::json{{"x", x}, {"y", y}};
  });
  t["inner_position"] = t["outer_position"];
  t["scale_factor"] = window_query([](Window& w) { return w.scale_factor(); });
  t["theme"] = window_query([](Window& w) {
    gboolean dark = FALSE;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(w.gtk())), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return std::string(dark ? "dark" : "light");
  });
  t["get_all_windows"] = on_main([](Invocation& inv) {
    nlohmann::json labels = nlohmann::json::array();
    for (Window* w : inv.app.windows()) labels.push_back(w->label());
    inv.reply.resolve(labels);
  });
  commands::add_monitor_commands(t);
  return t;
}

// ---- resources

CommandTable resources_group() {
  CommandTable t;
  t["close"] = on_main([](Invocation& inv) {
    auto rid = inv.arguments().required<std::int64_t>("rid");
    if (!rid) return inv.reply.reject(rid.message());
    inv.reply.answer(inv.app.resources().close(inv.caller.webview_id, *rid));
  });
  return t;
}

}  // namespace

std::map<std::string, CommandTable, std::less<>> builtin_command_groups() {
  std::map<std::string, CommandTable, std::less<>> groups;
  groups["app"] = app_group();
  groups["event"] = event_group();
  groups["window"] = window_group();
  groups["resources"] = resources_group();
  groups["path"] = commands::path_commands();
  groups["image"] = commands::image_commands();
  groups["webview"] = commands::webview_commands();
  // Menus and trays share which menu is shown where.
  auto menus = std::make_shared<commands::MenuState>();
  groups["menu"] = commands::menu_commands(menus);
  groups["tray"] = commands::tray_commands(menus);
  return groups;
}

}  // namespace shellkit
