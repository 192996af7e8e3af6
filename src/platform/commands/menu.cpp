/*
 * Creates menus from a page's description, then edits, lists and shows them. Apart from creation,
 * a call names its menu or item by resource id, and a table pairs the command with the function
 * that finds the node, the one that acts on it and whether the node changes. After a successful
 * change the menu bars of the recorded windows are shown again and the observers run. The shared
 * MenuState remembers which window shows which menu.
 */
#include "platform/commands/menu.hpp"

#include <algorithm>

#include "platform/app.hpp"
#include "platform/commands/group.hpp"
#include "platform/gobject.hpp"

namespace shellkit::commands {
namespace {

using Kind = MenuNode::Kind;

// Shows every menu change wherever the menu is shown.
void refresh(App& app, MenuState& state) {
  // The step to the next entry is inside the loop because erase already returns it. An entry whose
  // window is gone is dropped here, so stale labels last only until the next change.
  for (auto it = state.window_menus.begin(); it != state.window_menus.end();) {
    Window* w = app.window(it->first);
    if (!w) {
      it = state.window_menus.erase(it);
      continue;
    }
    show_menu_bar(app, *w, it->second);
    ++it;
  }
  auto observers = state.observers;  // an observer may remove itself
  for (auto& [id, fn] : observers) fn();
}

// Narrows menu_arg to nodes that can hold items, so the commands using it may work on `children`
// without testing the kind.
Result<std::shared_ptr<MenuNode>> container_arg(const Invocation& inv) {
  auto menu = TRY(menu_arg(inv, "rid"));
  if (!menu->has_children()) return fail("menu item " + std::to_string(menu->rid) + " is not a menu or submenu");
  return menu;
}

}  // namespace

// The lookup takes the caller's web view id along with the rid. An id with no menu node behind it
// becomes an error here, so callers use the node without testing it again.
Result<std::shared_ptr<MenuNode>> menu_arg(const Invocation& inv, std::string_view key) {
  auto rid = TRY(inv.arguments().required<std::int64_t>(key));
  auto node = inv.app.resources().get<MenuNode>(inv.caller.webview_id, rid);
  if (!node) return fail("menu " + std::to_string(rid) + " does not exist");
  return node;
}

namespace {

using NodePtr = std::shared_ptr<MenuNode>;

// A menu read from `a` and kept in the caller's resource table.
Answer new_menu(Invocation& inv, const Args& a) {
  // commit() follows the last step that can fail, so a rejected description returns without it.
  ItemReader reader(inv.app.resources(), inv.caller.webview_id, check_accelerator);
  auto node = TRY(reader.node(a, Kind::menu, 0));
  reader.commit();
  return nlohmann::json{{"rid", node->rid}, {"id", node->id}};
}

// ---- what a call names

Result<NodePtr> item_arg(const Invocation& inv) { return menu_arg(inv, "rid"); }

Result<NodePtr> check_item_arg(const Invocation& inv) {
  auto node = TRY(item_arg(inv));
  if (node->kind != Kind::check) return fail("menu item " + std::to_string(node->rid) + " is not a check item");
  return node;
}

// ---- commands on a menu

enum class Where { start, end, position };

// The items are read first, then the place, then they are inserted. Each step can end the call,
// and commit() runs only after insert_items has succeeded.
Answer add_items(Invocation& inv, MenuNode& menu, Where where) {
  Args a = inv.arguments();
  ItemReader reader(inv.app.resources(), inv.caller.webview_id, check_accelerator);
  auto items = TRY(reader.items(a, "items", 1, true));
  std::size_t position = where == Where::end ? menu.children.size() : 0;
  if (where == Where::position) {
    auto p = TRY(a.required<std::int64_t>("position"));
    // The position may equal the count, which means after the last item: with 3 items, 0 to 3 are
    // accepted. The negative test comes first because the cast would turn -1 into a huge number.
    if (p < 0 || static_cast<std::size_t>(p) > menu.children.size())
      return a.invalid("position", "not between 0 and " + std::to_string(menu.children.size()));
    position = static_cast<std::size_t>(p);
  }
  TRY(insert_items(menu, std::move(items), position));
  reader.commit();
  return nlohmann::json(nullptr);
}

// `item` is the resource id of a direct child; items inside submenus are not searched. Erasing
// drops this menu's reference and does not touch the resource table.
Answer remove_item(Invocation& inv, MenuNode& menu) {
  auto item = TRY(inv.arguments().required<std::int64_t>("item"));
  auto& children = menu.children;
  auto it = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c->rid == item; });
  if (it == children.end()) return fail("menu item " + std::to_string(item) + " is not in menu " + std::to_string(menu.rid));
  children.erase(it);
  return nlohmann::json(nullptr);
}

Answer remove_item_at(Invocation& inv, MenuNode& menu) {
  Args a = inv.arguments();
  auto p = TRY(a.required<std::int64_t>("position"));
  auto& children = menu.children;
  // Unlike an insert, the position has to name an existing item: with 3 items, 0 to 2 are
  // accepted, and an empty menu accepts none.
  if (p < 0 || static_cast<std::size_t>(p) >= children.size())
    return a.invalid("position", "menu " + std::to_string(menu.rid) + " has " + std::to_string(children.size()) + " items");
  // Described before the erase, which may release the last reference to the item.
  nlohmann::json removed = describe(*children[static_cast<std::size_t>(p)]);
  children.erase(children.begin() + p);
  return removed;
}

Answer list_items(const MenuNode& menu) {
  nlohmann::json all = nlohmann::json::array();
  for (const auto& c : menu.children) all.push_back(describe(*c));
  return all;
}

// Searches by the text `id`, not by the numeric rid. No match is answered with null, not with an
// error.
Answer get_item(Invocation& inv, const MenuNode& menu) {
  auto id = TRY(inv.arguments().required<std::string>("id"));
  const MenuNode* found = find_by_id(menu, id);
  return found ? describe(*found) : nlohmann::json(nullptr);
}

// Where a pop-up opens: the page position `at`, else the pointer.
Result<GdkRectangle> popup_rect(const Args& a, const std::optional<nlohmann::json>& at, Window& w, GdkWindow* gdk) {
  GdkRectangle rect{0, 0, 1, 1};
  if (!at) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer) gdk_window_get_device_position(gdk, pointer, &rect.x, &rect.y, nullptr);
    return rect;
  }
  // The page's coordinates are clamped to a million either way before the cast, as converting a
  // double that int cannot hold is undefined.
  const nlohmann::json& p = *at;
  if (!p.is_object() || !p.contains("x") || !p.contains("y") || !p["x"].is_number() || !p["y"].is_number())
    return a.invalid("at", "expected a position {x, y}");
  // Page coordinates: translated from the web view to the window.
  gtk_widget_translate_coordinates(GTK_WIDGET(w.webview()), GTK_WIDGET(w.gtk()),
                                   static_cast<int>(std::clamp(p["x"].get<double>(), -1e6, 1e6)),
                                   static_cast<int>(std::clamp(p["y"].get<double>(), -1e6, 1e6)), &rect.x, &rect.y);
  return rect;
}

// Answers once the menu is open, without waiting for a choice. The window must be visible and have
// a GdkWindow, because the menu is placed relative to it.
Answer popup(Invocation& inv, const NodePtr& menu) {
  auto w = TRY(window_arg(inv, "window"));
  Args a = inv.arguments();
  auto at = TRY(a.optional<nlohmann::json>("at"));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk()));
  if (!gdk || !w->is_visible()) return fail("the window is not shown");
  auto rect = TRY(popup_rect(a, at, *w, gdk));
  GtkWidget* native = build_native_menu(inv.app, menu, w->label());
  gtk_menu_attach_to_widget(GTK_MENU(native), GTK_WIDGET(w->gtk()), nullptr);
  // The menu goes once it closes: after the chosen item has been activated.
  g_signal_connect(native, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // An idle callback runs once control is back in the main loop, so the menu is
                     // not destroyed inside its own signal emission.
                     g_idle_add(
                         [](gpointer m) -> gboolean {
                           auto owned = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(m));
                           gtk_widget_destroy(owned.get());
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   nullptr);
  gtk_menu_popup_at_rect(GTK_MENU(native), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  // The call above returns nothing, so visibility tells whether the menu opened.
  if (!gtk_widget_get_visible(native)) {
    // The handler goes first, so that a deactivate emitted during the destruction cannot queue a
    // second one.
    g_signal_handlers_disconnect_matched(native, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, nullptr);
    auto owned = GObjectPtr<GtkWidget>::adopt(native);
    gtk_widget_destroy(owned.get());
    return fail("the menu could not be shown");
  }
  return nlohmann::json(nullptr);
}

Answer set_as_window_menu(Invocation& inv, MenuState& state, const NodePtr& menu) {
  auto w = TRY(window_arg(inv, "window"));
  // Recorded by label so that refresh can show the bar again after later edits. A menu set earlier
  // for this window is replaced.
  state.window_menus[w->label()] = menu;
  show_menu_bar(inv.app, *w, menu);
  return nlohmann::json(nullptr);
}

// No application-wide menu bar on this desktop: every window shows the menu.
Answer set_as_app_menu(Invocation& inv, MenuState& state, const NodePtr& menu) {
  // Covers the windows that exist at the time of the call; nothing is recorded here for ones
  // opened later.
  for (Window* w : inv.app.windows()) {
    state.window_menus[w->label()] = menu;
    show_menu_bar(inv.app, *w, menu);
  }
  return nlohmann::json(nullptr);
}

// ---- commands on an item

Answer set_text(Invocation& inv, MenuNode& node) {
  Args a = inv.arguments();
  auto text = TRY(a.required<std::string>("text"));
  if (text.size() > max_menu_text) return a.invalid("text", "longer than " + std::to_string(max_menu_text) + " bytes");
  node.text = std::move(text);
  return nlohmann::json(nullptr);
}

// Sets a flag of the item from the boolean argument `key`.
Answer set_flag(Invocation& inv, bool& flag, std::string_view key) {
  auto value = TRY(inv.arguments().required<bool>(key));
  flag = value;
  return nlohmann::json(nullptr);
}

Answer set_accelerator(Invocation& inv, MenuNode& node) {
  Args a = inv.arguments();
  auto accelerator = TRY(a.optional<std::string>("accelerator"));
  // An absent argument and an empty string both clear the accelerator; a non-empty one is
  // validated before it is stored.
  std::string value = accelerator.value_or("");
  if (!value.empty()) {
    if (auto s = check_accelerator(value); !s) return a.invalid("accelerator", s.message());
  }
  node.accelerator = std::move(value);
  return nlohmann::json(nullptr);
}

Answer set_icon(Invocation& inv, MenuNode& node) {
  // Read as raw JSON only to tell whether the argument is there: absent clears the icon, otherwise
  // image_arg reads it again as an image's resource id.
  auto raw = TRY(inv.arguments().optional<nlohmann::json>("icon"));
  if (!raw) {
    node.icon.reset();
    return nlohmann::json(nullptr);
  }
  auto icon = TRY(image_arg(inv, "icon"));
  node.icon = icon;
  return nlohmann::json(nullptr);
}

// A command on the menu or item that the call's `rid` names. One that
// `changes` it is shown again wherever the menu is shown.
struct NodeCommand {
  std::string_view name;
  Result<NodePtr> (*find)(const Invocation&);
  // False for set_as_window_menu and set_as_app_menu too, as they show the bar themselves.
  bool changes;
  Answer (*act)(Invocation&, MenuState&, const NodePtr&);
};

// Lambdas without captures convert to plain function pointers, which lets the table be constexpr;
// one with a capture would not fit `act`.
constexpr NodeCommand node_commands[] = {
    {"append", container_arg, true, [](Invocation& i, MenuState&, const NodePtr& m) { return add_items(i, *m, Where::end); }},
    {"prepend", container_arg, true, [](Invocation& i, MenuState&, const NodePtr& m) { return add_items(i, *m, Where::start); }},
    {"insert", container_arg, true,
     [](Invocation& i, MenuState&, const NodePtr& m) { return add_items(i, *m, Where::position); }},
    {"remove", container_arg, true, [](Invocation& i, MenuState&, const NodePtr& m) { return remove_item(i, *m); }},
    {"remove_at", container_arg, true, [](Invocation& i, MenuState&, const NodePtr& m) { return remove_item_at(i, *m); }},
    {"items", container_arg, false, [](Invocation&, MenuState&, const NodePtr& m) { return list_items(*m); }},
    {"get", container_arg, false, [](Invocation& i, MenuState&, const NodePtr& m) { return get_item(i, *m); }},
    {"text", item_arg, false, [](Invocation&, MenuState&, const NodePtr& n) -> Answer { return nlohmann::json(n->text); }},
    {"set_text", item_arg, true, [](Invocation& i, MenuState&, const NodePtr& n) { return set_text(i, *n); }},
    {"is_enabled", item_arg, false,
     [](Invocation&, MenuState&, const NodePtr& n) -> Answer { return nlohmann::json(n->enabled); }},
    {"set_enabled", item_arg, true,
     [](Invocation& i, MenuState&, const NodePtr& n) { return set_flag(i, n->enabled, "enabled"); }},
    {"is_checked", check_item_arg, false,
     [](Invocation&, MenuState&, const NodePtr& n) -> Answer { return nlohmann::json(n->checked); }},
    {"set_checked", check_item_arg, true,
     [](Invocation& i, MenuState&, const NodePtr& n) { return set_flag(i, n->checked, "checked"); }},
    {"set_accelerator", item_arg, true, [](Invocation& i, MenuState&, const NodePtr& n) { return set_accelerator(i, *n); }},
    {"set_icon", item_arg, true, [](Invocation& i, MenuState&, const NodePtr& n) { return set_icon(i, *n); }},
    {"popup", container_arg, false, [](Invocation& i, MenuState&, const NodePtr& m) { return popup(i, m); }},
    {"set_as_window_menu", container_arg, false, set_as_window_menu},
    {"set_as_app_menu", container_arg, false, set_as_app_menu},
};

}  // namespace

CommandTable menu_commands(std::shared_ptr<MenuState> state) {
  CommandTable t;
  t["new"] = answering([](Invocation& inv) { return new_menu(inv, inv.arguments()); });
  t["create_default"] = answering([](Invocation& inv) {
    const nlohmann::json spec = default_menu_spec(inv.app.info().product_name);
    return new_menu(inv, Args(spec, inv.command));
  });
  for (const NodeCommand& c : node_commands) {
    // For `append`, container_arg resolves the rid, add_items inserts, and refresh runs only if
    // that succeeded. `state` is captured as a shared pointer, so it lives at least as long as the
    // commands do.
    t[std::string(c.name)] = on_resource(c.find, [state, c](Invocation& inv, const NodePtr& node) -> Answer {
      auto answer = c.act(inv, *state, node);
      if (answer && c.changes) refresh(inv.app, *state);  // shown wherever the menu is shown
      return answer;
    });
  }
  t["set_as_windows_menu_for_nsapp"] = unsupported("set_as_windows_menu_for_nsapp");
  t["set_as_help_menu_for_nsapp"] = unsupported("set_as_help_menu_for_nsapp");
  return t;
}

}  // namespace shellkit::commands
