#include "platform/commands/menu.hpp"

#include <algorithm>

#include "platform/app.hpp"
#include "platform/commands/group.hpp"
#include "platform/gobject.hpp"

namespace shellkit::commands {
namespace {

using Kind = MenuNode::Kind;

constexpr std::pair<std::string_view, Kind> kind_names[] = {
    {"menu", Kind::menu},           {"submenu", Kind::submenu},     {"item", Kind::item},
    {"check", Kind::check},         {"separator", Kind::separator}, {"predefined", Kind::predefined},
};

std::string_view kind_name(Kind k) {
  for (auto& [name, kind] : kind_names)
    if (kind == k) return name;
  return "item";
}

// The native actions of predefined items, on the window the menu belongs to.
struct Predefined {
  std::string_view action;
  std::string_view text;
  void (*run)(App&, Window*);
};

void edit(Window* w, const char* command) {
  if (w) webkit_web_view_execute_editing_command(w->webview(), command);
}

constexpr Predefined predefined_items[] = {
    {"undo", "Undo", [](App&, Window* w) { edit(w, WEBKIT_EDITING_COMMAND_UNDO); }},
    {"redo", "Redo", [](App&, Window* w) { edit(w, WEBKIT_EDITING_COMMAND_REDO); }},
    {"cut", "Cut", [](App&, Window* w) { edit(w, WEBKIT_EDITING_COMMAND_CUT); }},
    {"copy", "Copy", [](App&, Window* w) { edit(w, WEBKIT_EDITING_COMMAND_COPY); }},
    {"paste", "Paste", [](App&, Window* w) { edit(w, WEBKIT_EDITING_COMMAND_PASTE); }},
    {"select_all", "Select All", [](App&, Window* w) { edit(w, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
    {"minimize", "Minimize", [](App&, Window* w) { if (w) w->minimize(); }},
    {"maximize", "Maximize", [](App&, Window* w) { if (w) w->toggle_maximize(); }},
    {"fullscreen", "Toggle Full Screen",
     [](App&, Window* w) {
       if (!w) return;
       if (w->is_fullscreen()) gtk_window_unfullscreen(w->gtk());
       else gtk_window_fullscreen(w->gtk());
     }},
    {"close_window", "Close Window", [](App&, Window* w) { if (w) w->request_close(); }},
    {"quit", "Quit", [](App& app, Window*) { app.exit(0); }},
};

const Predefined* find_predefined(std::string_view action) {
  for (const auto& p : predefined_items)
    if (p.action == action) return &p;
  return nullptr;
}

// ---- reading items from a page

// An error inside a nested item spec: the argument at fault is the outer one.
Error nested(const Args& outer, std::string_view key, const std::string& where, const Error& inner) {
  std::string detail = inner.message;
  auto colon = detail.find("`: ");
  if (detail.rfind("invalid args `", 0) == 0 && colon != std::string::npos) {
    auto inner_key = detail.substr(14, detail.find('`', 14) - 14);
    auto rest = detail.find(": ", colon + 1);
    detail = "key `" + inner_key + "`: " + (rest == std::string::npos ? detail : detail.substr(rest + 2));
  }
  return outer.invalid(key, where + ": " + detail);
}

bool contains(const MenuNode& haystack, const MenuNode* needle, int depth = 0) {
  if (&haystack == needle) return true;
  if (depth > max_menu_depth) return false;
  return std::any_of(haystack.children.begin(), haystack.children.end(),
                     [&](const auto& c) { return contains(*c, needle, depth + 1); });
}

int depth_of(const MenuNode& n, int depth = 0) {
  if (depth > max_menu_depth) return depth;
  int deepest = depth;
  for (const auto& c : n.children) deepest = std::max(deepest, depth_of(*c, depth + 1));
  return deepest;
}

class ItemReader {
 public:
  explicit ItemReader(Invocation& inv) : inv_(inv) {}

  // A node from the keys of `a`; `default_kind` when the item names no kind.
  Result<std::shared_ptr<MenuNode>> node(const Args& a, Kind default_kind, int depth) {
    if (depth > max_menu_depth) return fail("menu items nest deeper than " + std::to_string(max_menu_depth));
    auto node = std::make_shared<MenuNode>();
    auto kind = TRY(a.optional<std::string>("kind"));
    node->kind = default_kind;
    if (kind) {
      auto it = std::find_if(std::begin(kind_names), std::end(kind_names), [&](auto& k) { return k.first == *kind; });
      if (it == std::end(kind_names)) return a.invalid("kind", "unknown kind `" + *kind + "`");
      node->kind = it->second;
    }
    auto id = TRY(a.optional<std::string>("id"));
    auto action = TRY(a.optional<std::string>("action"));
    const Predefined* predefined = nullptr;
    if (node->kind == Kind::predefined) {
      if (!action) return a.invalid("action", "a predefined item needs an action");
      predefined = find_predefined(*action);
      if (!predefined) return a.invalid("action", "unknown action `" + *action + "`");
      node->action = *action;
      node->text = std::string(predefined->text);
    }
    auto text = TRY(a.optional<std::string>("text"));
    if (text) {
      if (text->size() > max_menu_text) return a.invalid("text", "longer than " + std::to_string(max_menu_text) + " bytes");
      node->text = *text;
    }
    auto enabled = TRY(a.optional<bool>("enabled"));
    node->enabled = enabled.value_or(true);
    auto checked = TRY(a.optional<bool>("checked"));
    node->checked = checked.value_or(false);
    auto accelerator = TRY(a.optional<std::string>("accelerator"));
    if (accelerator && !accelerator->empty()) {
      if (auto s = check_accelerator(*accelerator); !s) return a.invalid("accelerator", s.message());
      node->accelerator = *accelerator;
    }
    if (auto it = a.raw().find("icon"); it != a.raw().end() && !it->is_null()) {
      auto icon = TRY(image_arg(inv_, a, "icon"));
      node->icon = icon;
    }
    if (node->has_children()) {
      auto items = TRY(this->items(a, "items", depth));
      node->children = std::move(items);
    }
    node->id = id.value_or("");
    made_.push_back(node);
    return node;
  }

  // Keeps every node read so far in the caller's resource table; a node
  // without an id of its own gets its resource id as text. Nothing is kept
  // from a reading that failed.
  void commit() {
    for (auto& node : made_) {
      node->rid = inv_.app.resources().add(inv_.caller.webview_id, node);
      if (node->id.empty()) node->id = std::to_string(node->rid);
    }
    made_.clear();
  }

  // `key`: an array of item specs (objects) and existing items (resource ids).
  Result<std::vector<std::shared_ptr<MenuNode>>> items(const Args& a, std::string_view key, int depth,
                                                       bool required = false) {
    std::vector<std::shared_ptr<MenuNode>> out;
    nlohmann::json value;
    if (required) {
      auto r = TRY(a.required<nlohmann::json>(key));
      value = std::move(r);
    } else {
      auto r = TRY(a.optional<nlohmann::json>(key));
      if (!r) return out;
      value = std::move(*r);
    }
    const nlohmann::json* raw = &value;
    if (!raw->is_array()) return a.invalid(key, "expected an array of menu items");
    if (raw->size() > max_menu_items) return a.invalid(key, "more than " + std::to_string(max_menu_items) + " items");
    for (std::size_t i = 0; i < raw->size(); ++i) {
      const nlohmann::json& spec = (*raw)[i];
      const std::string where = "item " + std::to_string(i);
      if (spec.is_number_integer()) {
        auto existing = inv_.app.resources().get<MenuNode>(inv_.caller.webview_id, spec.get<std::int64_t>());
        if (!existing) return a.invalid(key, where + ": " + existing.message());
        if ((*existing)->kind == Kind::menu) return a.invalid(key, where + ": a menu cannot be an item; use a submenu");
        if (depth + 1 + depth_of(**existing) > max_menu_depth)
          return a.invalid(key, where + ": menu items nest deeper than " + std::to_string(max_menu_depth));
        out.push_back(*existing);
      } else if (spec.is_object()) {
        const Args inner(spec, a.command());
        auto made = node(inner, Kind::item, depth + 1);
        if (!made) return nested(a, key, where, made.error());
        if ((*made)->kind == Kind::menu) return a.invalid(key, where + ": a menu cannot be an item; use a submenu");
        out.push_back(*made);
      } else {
        return a.invalid(key, where + ": expected a menu item or its resource id");
      }
    }
    return out;
  }

  static Status check_accelerator(const std::string& accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
    if (key == 0) return fail("invalid accelerator `" + accelerator + "`");
    return {};
  }

 private:
  Invocation& inv_;
  std::vector<std::shared_ptr<MenuNode>> made_;
};

nlohmann::json describe(const MenuNode& n) {
  nlohmann::json j{{"rid", n.rid}, {"id", n.id}, {"kind", kind_name(n.kind)}, {"text", n.text}, {"enabled", n.enabled}};
  if (n.kind == Kind::check) j["checked"] = n.checked;
  if (n.kind == Kind::predefined) j["action"] = n.action;
  if (!n.accelerator.empty()) j["accelerator"] = n.accelerator;
  return j;
}

const MenuNode* find_by_id(const MenuNode& menu, std::string_view id, int depth = 0) {
  if (depth > max_menu_depth) return nullptr;
  for (const auto& c : menu.children) {
    if (c->id == id) return c.get();
    if (const MenuNode* inner = find_by_id(*c, id, depth + 1)) return inner;
  }
  return nullptr;
}

// ---- native menus

struct Activation {
  App* app;
  std::weak_ptr<MenuNode> node;
  std::string window;
};

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  auto node = a->node.lock();
  if (!node) return;
  if (node->kind == Kind::predefined) {
    if (const Predefined* p = find_predefined(node->action)) p->run(*a->app, a->app->window(a->window));
    return;
  }
  if (node->kind == Kind::check) node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  const std::string id = node->id;
  App* app = a->app;
  app->dispatch_menu_event(MenuEvent{id});
  (void)app->events().emit(menu_event, nlohmann::json{{"id", id}});
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

GtkWidget* label_item(const MenuNode& n) {
  if (n.kind == Kind::check) return gtk_check_menu_item_new_with_label(n.text.c_str());
  if (!n.icon) return gtk_menu_item_new_with_label(n.text.c_str());
  // An icon beside the text, at the size of a menu icon.
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  Icon icon = n.icon->icon();
  auto pixels = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
      icon.width * 4, nullptr, nullptr));
  auto scaled = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(pixels.get(), 16, 16, GDK_INTERP_BILINEAR));
  gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(scaled.get()));
  GtkWidget* label = gtk_accel_label_new(n.text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0);
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(item), box);
  return item;
}

void fill(App& app, GtkMenuShell* shell, const MenuNode& menu, const std::string& window, GtkAccelGroup* accels,
          int depth, std::size_t& budget) {
  for (const auto& child : menu.children) {
    if (budget == 0) return;
    --budget;
    const MenuNode& n = *child;
    if (n.kind == Kind::separator) {
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_menu_shell_append(shell, sep);
      gtk_widget_show(sep);
      continue;
    }
    GtkWidget* item = label_item(n);
    gtk_widget_set_sensitive(item, n.enabled);
    if (n.kind == Kind::check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n.checked);
    if (!n.accelerator.empty()) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(n.accelerator.c_str(), &key, &mods);
      if (accels) {
        gtk_widget_add_accelerator(item, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
      } else {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
        if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
      }
    }
    if (n.kind == Kind::submenu) {
      GtkWidget* sub = gtk_menu_new();
      if (accels) gtk_menu_set_accel_group(GTK_MENU(sub), accels);
      if (depth < max_menu_depth) fill(app, GTK_MENU_SHELL(sub), n, window, accels, depth + 1, budget);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    } else {
      g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new Activation{&app, child, window},
                            free_activation, GConnectFlags(0));
    }
    gtk_menu_shell_append(shell, item);
    gtk_widget_show_all(item);
  }
}

// ---- window menu bars

constexpr const char* box_key = "shellkit-menu-box";
constexpr const char* bar_key = "shellkit-menu-bar";
constexpr const char* accels_key = "shellkit-menu-accels";

void show_menu_bar(App& app, Window& w, const std::shared_ptr<MenuNode>& menu) {
  GtkWindow* win = w.gtk();
  auto* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(win), box_key));
  if (!box) {
    // The web view moves into a box below the bar.
    GtkWidget* view = GTK_WIDGET(w.webview());
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(win), view);
    gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
    g_object_unref(view);
    gtk_container_add(GTK_CONTAINER(win), box);
    gtk_widget_show(box);
    g_object_set_data(G_OBJECT(win), box_key, box);
  }
  if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(win), bar_key))) gtk_widget_destroy(old);
  if (auto* old = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(win), accels_key)))
    gtk_window_remove_accel_group(win, old);  // the window's reference goes with it
  GtkAccelGroup* accels = gtk_accel_group_new();
  gtk_window_add_accel_group(win, accels);
  g_object_unref(accels);
  g_object_set_data(G_OBJECT(win), accels_key, accels);
  GtkWidget* bar = gtk_menu_bar_new();
  std::size_t budget = max_native_items;
  fill(app, GTK_MENU_SHELL(bar), *menu, w.label(), accels, 0, budget);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_widget_show(bar);
  g_object_set_data(G_OBJECT(win), bar_key, bar);
}

// Shows every menu change wherever the menu is shown.
void refresh(App& app, MenuState& state) {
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

Result<std::shared_ptr<MenuNode>> container_arg(const Invocation& inv) {
  auto menu = TRY(menu_arg(inv, "rid"));
  if (!menu->has_children()) return fail("menu item " + std::to_string(menu->rid) + " is not a menu or submenu");
  return menu;
}

// Adds `items` to `menu` at `position`, refusing a loop or an overfull menu.
Status insert_items(MenuNode& menu, std::vector<std::shared_ptr<MenuNode>> items, std::size_t position) {
  if (menu.children.size() + items.size() > max_menu_items)
    return fail("a menu holds at most " + std::to_string(max_menu_items) + " items");
  for (const auto& item : items) {
    if (contains(*item, &menu)) return fail("menu item " + std::to_string(item->rid) + " contains this menu");
  }
  menu.children.insert(menu.children.begin() + static_cast<std::ptrdiff_t>(std::min(position, menu.children.size())),
                       items.begin(), items.end());
  return {};
}

nlohmann::json default_menu_spec(std::string_view app_name) {
  auto predefined = [](std::string_view action) { return nlohmann::json{{"kind", "predefined"}, {"action", action}}; };
  nlohmann::json sep{{"kind", "separator"}};
  return nlohmann::json{
      {"kind", "menu"},
      {"items",
       {{{"kind", "submenu"}, {"text", app_name.empty() ? "File" : app_name},
         {"items", {predefined("close_window"), sep, predefined("quit")}}},
        {{"kind", "submenu"}, {"text", "Edit"},
         {"items", {predefined("undo"), predefined("redo"), sep, predefined("cut"), predefined("copy"),
                    predefined("paste"), sep, predefined("select_all")}}},
        {{"kind", "submenu"}, {"text", "View"}, {"items", {predefined("fullscreen")}}},
        {{"kind", "submenu"}, {"text", "Window"}, {"items", {predefined("minimize"), predefined("maximize")}}}}}};
}

}  // namespace

Result<std::shared_ptr<MenuNode>> menu_arg(const Invocation& inv, std::string_view key) {
  auto rid = TRY(inv.arguments().required<std::int64_t>(key));
  auto node = inv.app.resources().get<MenuNode>(inv.caller.webview_id, rid);
  if (!node) return fail("menu " + std::to_string(rid) + " does not exist");
  return node;
}

GtkWidget* build_native_menu(App& app, const std::shared_ptr<MenuNode>& menu, const std::string& window_label) {
  GtkWidget* native = gtk_menu_new();
  g_object_ref_sink(native);
  std::size_t budget = max_native_items;
  fill(app, GTK_MENU_SHELL(native), *menu, window_label, nullptr, 0, budget);
  return native;
}

namespace {

using NodePtr = std::shared_ptr<MenuNode>;

// A menu read from `a` and kept in the caller's resource table.
Answer new_menu(Invocation& inv, const Args& a) {
  ItemReader reader(inv);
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

Answer add_items(Invocation& inv, MenuNode& menu, Where where) {
  Args a = inv.arguments();
  ItemReader reader(inv);
  auto items = TRY(reader.items(a, "items", 1, true));
  std::size_t position = where == Where::end ? menu.children.size() : 0;
  if (where == Where::position) {
    auto p = TRY(a.required<std::int64_t>("position"));
    if (p < 0 || static_cast<std::size_t>(p) > menu.children.size())
      return a.invalid("position", "not between 0 and " + std::to_string(menu.children.size()));
    position = static_cast<std::size_t>(p);
  }
  TRY(insert_items(menu, std::move(items), position));
  reader.commit();
  return nlohmann::json(nullptr);
}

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
  if (p < 0 || static_cast<std::size_t>(p) >= children.size())
    return a.invalid("position", "menu " + std::to_string(menu.rid) + " has " + std::to_string(children.size()) + " items");
  nlohmann::json removed = describe(*children[static_cast<std::size_t>(p)]);
  children.erase(children.begin() + p);
  return removed;
}

Answer list_items(const MenuNode& menu) {
  nlohmann::json all = nlohmann::json::array();
  for (const auto& c : menu.children) all.push_back(describe(*c));
  return all;
}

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
  const nlohmann::json& p = *at;
  if (!p.is_object() || !p.contains("x") || !p.contains("y") || !p["x"].is_number() || !p["y"].is_number())
    return a.invalid("at", "expected a position {x, y}");
  // Page coordinates: translated from the web view to the window.
  gtk_widget_translate_coordinates(GTK_WIDGET(w.webview()), GTK_WIDGET(w.gtk()),
                                   static_cast<int>(std::clamp(p["x"].get<double>(), -1e6, 1e6)),
                                   static_cast<int>(std::clamp(p["y"].get<double>(), -1e6, 1e6)), &rect.x, &rect.y);
  return rect;
}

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
                     g_idle_add(
                         [](gpointer m) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(m));
                           g_object_unref(m);
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   nullptr);
  gtk_menu_popup_at_rect(GTK_MENU(native), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  if (!gtk_widget_get_visible(native)) {
    g_signal_handlers_disconnect_matched(native, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, nullptr);
    gtk_widget_destroy(native);
    g_object_unref(native);
    return fail("the menu could not be shown");
  }
  return nlohmann::json(nullptr);
}

Answer set_as_window_menu(Invocation& inv, MenuState& state, const NodePtr& menu) {
  auto w = TRY(window_arg(inv, "window"));
  state.window_menus[w->label()] = menu;
  show_menu_bar(inv.app, *w, menu);
  return nlohmann::json(nullptr);
}

// No application-wide menu bar on this desktop: every window shows the menu.
Answer set_as_app_menu(Invocation& inv, MenuState& state, const NodePtr& menu) {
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
  std::string value = accelerator.value_or("");
  if (!value.empty()) {
    if (auto s = ItemReader::check_accelerator(value); !s) return a.invalid("accelerator", s.message());
  }
  node.accelerator = std::move(value);
  return nlohmann::json(nullptr);
}

Answer set_icon(Invocation& inv, MenuNode& node) {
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
  bool changes;
  Answer (*act)(Invocation&, MenuState&, const NodePtr&);
};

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
