/*
 * Builds the command tables that the bridge looks up by plugin name, so that "plugin:event|listen"
 * finds "listen" in the "event" table. Commands are lambdas: answering wraps those that work from
 * the invocation alone, while window_action and window_query wrap those that act on a window named
 * by the call. Arguments are checked before anything is changed, and TRY ends a command early with
 * the failure it met. Most state lives behind inv.app; the menu and tray groups also share one
 * MenuState.
 */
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
#include "platform/core/page_outbox.hpp"

namespace shellkit {
namespace {

using nlohmann::json;

// ---- app

CommandTable app_group() {
  CommandTable t;
  t["version"] = answering([](Invocation& inv) -> Answer { return json(inv.app.info().version); });
  t["name"] = answering([](Invocation& inv) -> Answer { return json(inv.app.info().product_name); });
  t["identifier"] = answering([](Invocation& inv) -> Answer { return json(inv.app.info().identifier); });
  // Copied into a std::string because the constant is a string_view.
  t["platform_version"] = answering([](Invocation&) -> Answer { return json(std::string(platform_version)); });
  t["bundle_type"] = answering([](Invocation& inv) -> Answer { return json(inv.app.info().package_kind); });
  // Answered without asking the application: the value is fixed for the platform.
  t["supports_multiple_windows"] = answering([](Invocation&) -> Answer { return json(true); });
  commands::add_listener_commands(t);
  return t;
}

// ---- event

Result<EventTarget> read_target(const Args& a, std::string_view key) {
  // Accepts an object with a string `kind`: {"kind":"Any"} addresses every target,
  // {"kind":"AnyLabel","label":"main"} the window labelled main. Other kinds are refused by name,
  // not widened to Any.
  auto raw = TRY(a.required<nlohmann::json>(key));
  // Read through a const reference, whose operator[] cannot add a missing key; that is why each
  // lookup is preceded by contains.
  const nlohmann::json& t = raw;
  if (!t.is_object() || !t.contains("kind") || !t["kind"].is_string()) return a.invalid(key, "expected an event target");
  const std::string kind = t["kind"].get<std::string>();
  if (kind == "Any") return EventTarget::any();
  if (kind == "AnyLabel") {
    if (!t.contains("label") || !t["label"].is_string()) return a.invalid(key, "an AnyLabel target needs a label");
    return EventTarget::window(t["label"].get<std::string>());
  }
  return a.invalid(key, "unknown event target kind `" + kind + "`");
}

// The `event` argument, a valid event name.
Result<std::string> event_name(const Args& a) {
  // Shared by listen, unlisten and both emits, so a name that one of them refuses is refused by
  // all four.
  auto event = TRY(a.required<std::string>("event"));
  if (!valid_event_name(event)) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return event;
}

// Emits the call's `event` with its `payload` (null when absent) to `target`'s
// listeners, if its messages fit on their way to the pages.
Answer emit_event(Invocation& inv, const Args& a, const EventTarget& target) {
  // The name is checked first, then the size of the whole message, and only then is the payload
  // fetched, so a call that cannot fit is refused before its payload is extracted.
  auto event = TRY(event_name(a));
  // A call larger than a page's share of events on their way never fits.
  if (inv.message_bytes > PageOutbox::default_limits.per_page) return a.invalid("payload", EventBus::no_room_for_event());
  auto payload = TRY(a.optional<nlohmann::json>("payload"));
  // An absent payload is sent as null. With bounded set, a lack of room comes back as a status,
  // which is reported as a fault of the `payload` argument; other failures pass through to_answer
  // unchanged.
  Status sent = inv.app.events().emit(event, payload.value_or(nullptr), target, /*bounded=*/true);
  if (sent.failed_with(ErrorKind::no_room)) return a.invalid("payload", sent.message());
  return to_answer(sent);
}

CommandTable event_group() {
  CommandTable t;
  t["listen"] = answering([](Invocation& inv) -> Answer {
    Args a = inv.arguments();
    auto event = TRY(event_name(a));
    auto target = TRY(read_target(a, "target"));
    auto handler = TRY(a.required<std::uint64_t>("handler"));
    // Asked before listen_page, so a page at its limit is refused without a listener being
    // registered.
    if (!inv.app.events().room_for_page(inv.caller.webview_id)) return fail(too_many_listeners());
    // The handler number becomes a channel tied to the calling web view, frame and document. The
    // id returned below is what the page later passes to unlisten as `eventId`.
    Channel channel = inv.callback_channel(handler);
    std::uint64_t id = inv.app.events().listen_page(event, target, channel, inv.caller.window_label);
    return json(id);
  });
  t["unlisten"] = answering([](Invocation& inv) -> Answer {
    Args a = inv.arguments();
    // The name is validated although the removal goes by id alone, so a call with a missing or
    // invalid name fails before anything is removed.
    TRY(event_name(a));
    auto id = TRY(a.required<std::uint64_t>("eventId"));
    // An unknown id is already gone (or not the page's to take): nothing to do.
    inv.app.events().unlisten_page(inv.caller.webview_id, id);
    return json();
  });
  // The target is fixed here; a `target` sent along with emit is not read.
  t["emit"] = answering([](Invocation& inv) -> Answer { return emit_event(inv, inv.arguments(), EventTarget::any()); });
  t["emit_to"] = answering([](Invocation& inv) -> Answer {
    Args a = inv.arguments();
    auto target = TRY(read_target(a, "target"));
    return emit_event(inv, a, target);
  });
  return t;
}

// ---- window

// The window a call names (its `label`).
Result<Window*> named_window(Invocation& inv) { return commands::window_arg(inv); }

// For actions with nothing to report: the call is answered with null once the action returns,
// which does not tell whether the window has changed.
Command window_action(std::function<void(Window&)> action) {
  return commands::on_resource(named_window, [action = std::move(action)](Invocation&, Window* w) -> Answer {
    action(*w);
    return json();
  });
}

// Like window_action, but the callback's JSON becomes the answer, so plain bools, numbers and
// strings can be returned directly.
Command window_query(std::function<nlohmann::json(Window&)> query) {
  return commands::on_resource(named_window,
                               [query = std::move(query)](Invocation&, Window* w) -> Answer { return query(*w); });
}

nlohmann::json size_json(std::pair<int, int> s) { return {{"width", s.first}, {"height", s.second}}; }

CommandTable window_group() {
  CommandTable t;
  t["close"] = window_action([](Window& w) { w.request_close(); });
  t["minimize"] = window_action([](Window& w) { w.minimize(); });
  t["toggle_maximize"] = window_action([](Window& w) { w.toggle_maximize(); });
  // Does nothing on a window that cannot be resized, yet still answers null; the plain
  // toggle_maximize has no such condition.
  t["internal_toggle_maximize"] = window_action([](Window& w) {
    if (w.is_resizable()) w.toggle_maximize();
  });
  // Written out instead of using window_action because start_dragging returns a status, and a
  // failure has to reach the page.
  t["start_dragging"] =
      commands::on_resource(named_window, [](Invocation&, Window* w) -> Answer { return to_answer(w->start_dragging()); });
  t["is_fullscreen"] = window_query([](Window& w) { return w.is_fullscreen(); });
  t["is_maximized"] = window_query([](Window& w) { return w.is_maximized(); });
  t["is_minimized"] = window_query([](Window& w) { return w.is_minimized(); });
  t["is_visible"] = window_query([](Window& w) { return w.is_visible(); });
  t["is_focused"] = window_query([](Window& w) { return w.is_focused(); });
  t["is_decorated"] = window_query([](Window& w) { return w.is_decorated(); });
  t["is_resizable"] = window_query([](Window& w) { return w.is_resizable(); });
  // Answered from the same property as is_resizable, so the two agree.
  t["is_maximizable"] = window_query([](Window& w) { return w.is_resizable(); });
  t["is_minimizable"] = window_query([](Window&) { return true; });
  t["is_closable"] = window_query([](Window&) { return true; });
  t["is_enabled"] = window_query([](Window&) { return true; });
  t["is_always_on_top"] = window_query([](Window&) { return false; });
  t["title"] = window_query([](Window& w) { return w.title(); });
  // The size is multiplied by the scale factor and cut to whole numbers: 800 by 600 at scale 2
  // gives 1600 by 1200, and a width of 801 at 1.25 gives 1001.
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
  // A copy of the command set just above, so it must follow that line: reading the key earlier
  // would insert an empty command.
  t["inner_position"] = t["outer_position"];
  t["scale_factor"] = window_query([](Window& w) { return w.scale_factor(); });
  // Reads the GTK setting that ColorScheme writes, so a desktop preference applied there shows up
  // in this answer.
  t["theme"] = window_query([](Window& w) {
    gboolean dark = FALSE;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(w.gtk())), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return std::string(dark ? "dark" : "light");
  });
  // Returns labels, which the page can send back as `label` to the commands above.
  t["get_all_windows"] = answering([](Invocation& inv) -> Answer {
    nlohmann::json labels = nlohmann::json::array();
    for (Window* w : inv.app.windows()) labels.push_back(w->label());
    return labels;
  });
  commands::add_monitor_commands(t);
  return t;
}

// ---- resources

CommandTable resources_group() {
  CommandTable t;
  t["close"] = answering([](Invocation& inv) -> Answer {
    auto rid = TRY(inv.arguments().required<std::int64_t>("rid"));
    // The caller's web view id goes along with the number, so the resource is looked up on behalf
    // of the page that asked.
    return to_answer(inv.app.resources().close(inv.caller.webview_id, rid));
  });
  return t;
}

}  // namespace

// The keys are the names that stand between "plugin:" and "|" in an identifier. std::less<> lets
// the bridge search with a string_view without building a string.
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
  // Both groups get the same pointer, so a menu shown by one is known to the other. Each call of
  // this function makes a new MenuState, so the two tables must come from the same call.
  groups["menu"] = commands::menu_commands(menus);
  groups["tray"] = commands::tray_commands(menus);
  return groups;
}

}  // namespace shellkit
