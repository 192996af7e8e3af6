/*
 * Turns named permissions into a table from command identifier to grants, and answers each call
 * from that table. The catalogue functions build namespaces out of command names, app_capabilities
 * refers to them by permission id, and CapabilityTable::resolve expands those references once, so
 * that decide only has to look up and compare. The stages are joined by spelling alone: a command
 * name yields both the id that references use and the identifier that callers send. Grants hold
 * indexes into the table's shared list of scopes, and decide hands out pointers into that list.
 */
#include "config/capabilities.hpp"

#include <algorithm>
#include <set>

#include "config/origin.hpp"

namespace ormi::config {
namespace {

// Only the command part is rewritten, so "allow-" and "set_min_size" give "allow-set-min-size".
// Two commands that differ only in "_" and "-" would share an id, and expand would stop at the
// first.
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id += (c == '_') ? '-' : c;
  return id;
}

// A group whose commands each get an allow- permission; `defaults` names the
// commands of its default set.
PermissionNamespace command_group(std::string name, const std::vector<std::string>& commands,
                                  const std::vector<std::string>& defaults) {
  PermissionNamespace ns{std::move(name), {}, {}};
  // Each permission allows exactly one command, kept in its original spelling because
  // command_identifier needs the underscores.
  for (const auto& c : commands) ns.permissions.push_back({permission_id("allow-", c), {c}});
  std::vector<std::string> set;
  // A default that is missing from `commands` is not noticed here; it becomes a set member without
  // a permission and fails once expand reaches it.
  for (const auto& c : defaults) set.push_back(permission_id("allow-", c));
  ns.sets["default"] = std::move(set);
  return ns;
}

// Takes the first list by value, so callers can still pass the same list on as the default set.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Splits "core:window:allow-close" into ("core:window", "allow-close").
std::pair<std::string_view, std::string_view> split_ref(std::string_view ref) {
  // The last colon separates, because namespace names may contain colons themselves:
  // "core:default" splits into "core" and "default". Both halves are views into `ref`, which has
  // to outlive them.
  auto colon = ref.rfind(':');
  if (colon == std::string_view::npos) return {{}, ref};
  return {ref.substr(0, colon), ref.substr(colon + 1)};
}

// Borrows the catalogue, and find_ns returns pointers into it, so it must stay unchanged while
// references are expanded.
struct Resolver {
  const std::vector<PermissionNamespace>& catalogue;

  // The first namespace of a name wins; a later duplicate is never reached.
  const PermissionNamespace* find_ns(std::string_view name) const {
    for (const auto& ns : catalogue) {
      if (ns.name == name) return &ns;
    }
    return nullptr;
  }

  // Collects the commands a reference allows, as (namespace, command) pairs.
  shellkit::Status expand(std::string_view ref, std::vector<std::pair<std::string, std::string>>& out,
                          int depth = 0) const {
    // Sets may name other sets, so a cycle would recurse forever without this limit. The outermost
    // reference has depth 0 and depth 8 is still expanded; "core:default" needs only 0 to 2,
    // through "core:path:default" to "core:path:allow-join".
    if (depth > 8) return shellkit::fail("permission sets nest too deeply at `" + std::string(ref) + "`");
    auto [ns_name, id] = split_ref(ref);
    const PermissionNamespace* ns = find_ns(ns_name);
    if (!ns) return shellkit::fail("unknown permission namespace in `" + std::string(ref) + "`");
    // Sets are tried before permissions, so a set hides a permission with the same id.
    if (auto set = ns->sets.find(std::string(id)); set != ns->sets.end()) {
      for (const auto& member : set->second) {
        // A member without a colon belongs to the set's own namespace: "allow-close" in
        // "core:window" becomes "core:window:allow-close". A member such as "core:path:default" is
        // already complete.
        std::string qualified = member.find(':') == std::string::npos ? ns->name + ":" + member : member;
        // On failure `out` may already hold commands of earlier members, so the caller must
        // discard it.
        if (auto s = expand(qualified, out, depth + 1); !s) return s;
      }
      return {};
    }
    for (const auto& p : ns->permissions) {
      if (p.id != id) continue;
      // Nothing is deduplicated: a command reached by two paths is listed twice and later gets two
      // grants.
      for (const auto& c : p.allow) out.emplace_back(ns->name, c);
      return {};
    }
    return shellkit::fail("unknown permission `" + std::string(ref) + "`");
  }
};

}  // namespace

// Both ends are anchored: "main" does not match "main2". With "aux-*" and "aux-12", the star is
// noted at pattern index 4 and text index 4, then `mark` moves to 5 and 6, the text ends and the
// match succeeds.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with single-star backtracking: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // The star is tested before the literal comparison, so that a "*" occurring in the text cannot
    // use it up as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes behind it.
      // Earlier stars need no retry, since the latest one can absorb whatever they would have.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over means the text ended too early, as with "main" against "mai".
  return p == pattern.size();
}

// Dropping "core:" makes "core:x" and "x" share identifiers, so a plugin named like a platform
// group would share its grants. The bare namespace "core" has no trailing colon and stays as it
// is.
std::string command_identifier(std::string_view ns, std::string_view command) {
  constexpr std::string_view core = "core:";
  std::string_view plugin = ns.substr(0, core.size()) == core ? ns.substr(core.size()) : ns;
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

// Any failure abandons the whole table, so a caller never receives one with some capabilities
// missing.
shellkit::Result<CapabilityTable> CapabilityTable::resolve(const std::vector<PermissionNamespace>& catalogue,
                                                          const std::vector<Capability>& capabilities) {
  CapabilityTable table;
  Resolver resolver{catalogue};
  for (const auto& cap : capabilities) {
    std::vector<std::string> origins;
    for (const auto& pattern : cap.remote_urls) {
      // Only the origin of a pattern is kept, so a path in it narrows nothing. This runs before
      // the permissions, so a bad pattern fails even a capability that lists none.
      auto origin = origin_of(pattern);
      if (!origin) return shellkit::fail("capability `" + cap.id + "` has an invalid URL pattern `" + pattern + "`");
      origins.push_back(*origin);
    }
    for (const auto& ref : cap.permissions) {
      // A fresh list for each reference keeps its scope from spreading to the commands of its
      // neighbours.
      std::vector<std::pair<std::string, std::string>> commands;
      TRY(resolver.expand(ref.id, commands));
      std::optional<std::size_t> scope;
      if (ref.scope) {
        // The size before the push is the index of the new element. An index stays valid when the
        // vector reallocates, which a pointer would not.
        scope = table.scopes_.size();
        table.scopes_.push_back(*ref.scope);
      }
      for (const auto& [ns, command] : commands) {
        auto& grants = table.entries_[command_identifier(ns, command)];
        // One grant is added for local content and one for each origin, so a local capability with
        // one URL adds two per command, both sharing the scope index. With neither, the entry
        // stays empty and decide refuses the call.
        if (cap.local) grants.push_back({true, {}, cap.windows, cap.webviews, scope});
        for (const auto& origin : origins) grants.push_back({false, origin, cap.windows, cap.webviews, scope});
      }
    }
  }
  return table;
}

// Each early return hands back the decision as it was constructed. The scopes in the result point
// into this table, which therefore has to outlive the decision.
shellkit::AccessDecision CapabilityTable::decide(std::string_view identifier, const shellkit::Caller& caller) const {
  shellkit::AccessDecision decision;
  constexpr std::string_view plugin_prefix = "plugin:";
  // Only a frame's current document that is not being unloaded may call at all.
  if (!caller.document_active) return decision;
  // Bare names are the application's own commands: local content may call them;
  // for remote pages they are looked up like any identifier, and find no entry.
  if (identifier.substr(0, plugin_prefix.size()) != plugin_prefix && caller.local) {
    // No grant is consulted on this path, so the decision carries no scopes.
    decision.allowed = true;
    return decision;
  }
  auto it = entries_.find(identifier);
  if (it == entries_.end()) return decision;
  // A remote caller is judged twice: by the security origin its document was
  // created with and by the frame's URL at the time of the call; both must be
  // the grant's origin. An opaque origin ("null") matches no grant.
  std::optional<std::string> page_origin;
  // A URL without a usable origin leaves this empty, and the remote test below then fails.
  if (!caller.local) page_origin = origin_of(caller.url);
  const bool opaque = caller.origin.empty() || caller.origin == "null";
  for (const Grant& g : it->second) {
    // The two kinds of grant never stand in for each other: a local grant serves local callers
    // only, a remote one remote callers only.
    bool context = g.local ? caller.local
                           : (!caller.local && !opaque && caller.origin == g.remote_origin && page_origin &&
                              *page_origin == g.remote_origin);
    if (!context) continue;
    // A match in either list is enough, while a grant with both lists empty matches no caller.
    bool window = std::any_of(g.windows.begin(), g.windows.end(),
                              [&](const std::string& p) { return glob_match(p, caller.window_label); }) ||
                  std::any_of(g.webviews.begin(), g.webviews.end(),
                              [&](const std::string& p) { return glob_match(p, caller.webview_label); });
    if (!window) continue;
    decision.allowed = true;
    // The loop goes on after a match because other grants may add scopes of their own. A grant
    // without a scope allows the call but contributes nothing to the list.
    if (g.scope) decision.scopes.push_back(&scopes_[*g.scope]);
  }
  return decision;
}

namespace {

// The platform's groups of app, event, image, menu, path, resource and tray commands.
void add_core_groups(std::vector<PermissionNamespace>& c) {
  // The default list is also the start of the full list, so each default is certain to have a
  // permission behind it.
  const std::vector<std::string> app_default = {"version", "name", "identifier", "platform_version",
                                                "bundle_type", "register_listener", "remove_listener",
                                                "supports_multiple_windows"};
  c.push_back(command_group("core:app", concat(app_default, {"hide", "show", "set_theme", "default_window_icon"}),
                            app_default));

  const std::vector<std::string> event_default = {"listen", "unlisten", "emit", "emit_to"};
  c.push_back(command_group("core:event", event_default, event_default));

  const std::vector<std::string> image_default = {"new", "from_bytes", "from_path", "rgba", "size"};
  c.push_back(command_group("core:image", image_default, image_default));

  const std::vector<std::string> menu_default = {
      "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
      "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
      "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};
  c.push_back(command_group("core:menu", menu_default, menu_default));

  const std::vector<std::string> path_default = {"resolve_directory", "resolve", "normalize", "join",
                                                 "dirname", "extname", "basename", "is_absolute"};
  c.push_back(command_group("core:path", path_default, path_default));

  c.push_back(command_group("core:resources", {"close"}, {"close"}));

  const std::vector<std::string> tray_default = {
      "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"};
  c.push_back(command_group("core:tray", tray_default, tray_default));
}

// The platform's groups of web view and window commands.
void add_view_groups(std::vector<PermissionNamespace>& c) {
  const std::vector<std::string> webview_default = {"get_all_webviews", "webview_position", "webview_size",
                                                    "internal_toggle_devtools"};
  c.push_back(command_group("core:webview",
                            concat(webview_default, {"create_webview", "create_webview_window", "webview_close",
                                                     "set_webview_size", "set_webview_position", "set_webview_focus",
                                                     "set_webview_zoom", "print", "reparent"}),
                            webview_default));

  const std::vector<std::string> window_default = {
      "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
      "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
      "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
      "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"};
  // These stay outside the default set, so a capability has to name them singly, as
  // "core:window:allow-close" does.
  const std::vector<std::string> window_more = {
      "create", "center", "request_user_attention", "set_resizable", "set_maximizable", "set_minimizable",
      "set_closable", "set_title", "maximize", "unmaximize", "minimize", "unminimize", "show", "hide", "close",
      "destroy", "set_decorations", "set_shadow", "set_effects", "set_always_on_top", "set_always_on_bottom",
      "set_content_protected", "set_size", "set_min_size", "set_max_size", "set_position", "set_fullscreen",
      "set_focus", "set_enabled", "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",
      "set_cursor_position", "set_ignore_cursor_events", "start_dragging", "start_resize_dragging",
      "set_progress_bar", "set_badge_count", "set_icon", "set_visible_on_all_workspaces", "set_title_bar_style",
      "set_theme", "set_background_color", "toggle_maximize"};
  c.push_back(command_group("core:window", concat(window_default, window_more), window_default));
}

}  // namespace

// The "default" set is created even when no command belongs to it, so a reference to it expands to
// nothing instead of failing.
PermissionNamespace plugin_permissions(std::string_view plugin, const shellkit::CommandTable& commands) {
  std::vector<std::string> all, defaults;
  for (const auto& [name, command] : commands) {
    all.push_back(name);
    if (command.in_default_set) defaults.push_back(name);
  }
  return command_group(std::string(plugin), all, defaults);
}

// Platform groups come first, and find_ns takes the first match, so a plugin group cannot replace
// a platform group of the same name.
std::vector<PermissionNamespace> permission_catalogue(std::vector<PermissionNamespace> plugin_groups) {
  std::vector<PermissionNamespace> c;
  add_core_groups(c);
  add_view_groups(c);
  PermissionNamespace core{"core", {}, {}};
  // This namespace has no permissions of its own, so its members must be written in full; a bare
  // name would be looked up in "core" and fail.
  core.sets["default"] = {"core:path:default",    "core:event:default",     "core:window:default",
                          "core:webview:default", "core:app:default",       "core:image:default",
                          "core:resources:default", "core:menu:default",    "core:tray:default"};
  c.push_back(std::move(core));
  // The platform's page log service (`__shell.services.log`), which no capability grants.
  c.push_back(command_group("log", {"log"}, {"log"}));
  for (auto& group : plugin_groups) c.push_back(std::move(group));
  return c;
}

std::vector<Capability> app_capabilities(std::string_view service_origin) {
  const std::vector<std::string> windows = {"aux-*", "main"};
  Capability local{"local-defaults", windows, {}, true, {}, {{"core:default", std::nullopt}}};

  // This capability is local as well as remote, so local pages receive its permissions too, in
  // addition to those of the first one.
  Capability service{"service-pages", windows, {}, true, {std::string(service_origin)}, {}};
  // The names without "core:" are not among the platform's groups. They must arrive through
  // `plugin_groups`, or resolve fails on the first one absent.
  for (const char* ref : {"notification:default", "updater:default", "ormi-notify:default", "ormi-window:default",
                          "core:event:default", "core:app:allow-version", "process:allow-restart",
                          "core:window:allow-close", "core:window:allow-minimize", "core:window:allow-start-dragging",
                          "core:window:allow-toggle-maximize", "core:window:allow-internal-toggle-maximize",
                          "core:window:allow-is-fullscreen", "core:window:allow-is-maximized"}) {
    service.permissions.push_back({ref, std::nullopt});
  }
  // The table does not look inside a scope; it only passes it on through decide to whoever handles
  // the command.
  service.permissions.push_back(
      {"opener:allow-open-url",
       nlohmann::json{{"allow", nlohmann::json::array({{{"url", "http://**"}}, {{"url", "https://**"}}})},
                      {"deny", nlohmann::json::array()}}});
  return {local, service};
}

}  // namespace ormi::config
