/*
 * Builds GTK widgets from MenuNode trees and carries activations back to the application. fill()
 * walks a tree, gets a widget for each item from label_item() and connects on_activate() with an
 * Activation that the signal connection owns. On activation a predefined item runs its entry in
 * predefined_runs, while other items go to the menu handlers and then to pages as an event. A
 * window's bar, its box and its accelerator group are remembered as data on the GtkWindow, so that
 * show_menu_bar() can replace them.
 */
#include "platform/commands/menu_native.hpp"

#include "platform/app.hpp"
#include "platform/gobject.hpp"

namespace shellkit::commands {
namespace {

using Kind = MenuNode::Kind;

// What the predefined items (menu_model.cpp) do, on the window the menu belongs to.
struct PredefinedRun {
  std::string_view action;
  // The window may be null, so an entry that uses it has to test it first.
  void (*run)(App&, Window*);
};

void edit(Window* w, const char* command) {
  if (w) webkit_web_view_execute_editing_command(w->webview(), command);
}

// The names must match those in menu_model.cpp, which decides what a spec may ask for.
constexpr PredefinedRun predefined_runs[] = {
    {"undo", [](App&, Window* w) { edit(w, WEBKIT_EDITING_COMMAND_UNDO); }},
    {"redo", [](App&, Window* w) { edit(w, WEBKIT_EDITING_COMMAND_REDO); }},
    {"cut", [](App&, Window* w) { edit(w, WEBKIT_EDITING_COMMAND_CUT); }},
    {"copy", [](App&, Window* w) { edit(w, WEBKIT_EDITING_COMMAND_COPY); }},
    {"paste", [](App&, Window* w) { edit(w, WEBKIT_EDITING_COMMAND_PASTE); }},
    {"select_all", [](App&, Window* w) { edit(w, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
    {"minimize", [](App&, Window* w) { if (w) w->minimize(); }},
    {"maximize", [](App&, Window* w) { if (w) w->toggle_maximize(); }},
    {"fullscreen",
     [](App&, Window* w) {
       if (!w) return;
       if (w->is_fullscreen()) gtk_window_unfullscreen(w->gtk());
       else gtk_window_fullscreen(w->gtk());
     }},
    {"close_window", [](App&, Window* w) { if (w) w->request_close(); }},
    {"quit", [](App& app, Window*) { app.exit(0); }},
};

const PredefinedRun* find_predefined(std::string_view action) {
  for (const auto& p : predefined_runs)
    if (p.action == action) return &p;
  return nullptr;
}

// What a connected item needs when it is activated, perhaps long after it was built. The node is
// held weakly, so a widget does not keep it alive, and the window is kept as a label and looked up
// at that moment instead of as a pointer that could dangle. The App must outlive the widgets.
struct Activation {
  App* app;
  std::weak_ptr<MenuNode> node;
  std::string window;
};

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  auto node = a->node.lock();
  // The node is gone though its widget is still shown; the activation is dropped.
  if (!node) return;
  if (node->kind == Kind::predefined) {
    if (const PredefinedRun* p = find_predefined(node->action)) p->run(*a->app, a->app->window(a->window));
    return;
  }
  // GTK flips a check item before connected handlers run, so this reads the new state and brings
  // the node in line with the widget.
  if (node->kind == Kind::check) node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  // Copied before the handlers run, so that the event below carries the id the item had when
  // activated, whatever a handler does to the menu.
  const std::string id = node->id;
  App* app = a->app;
  app->dispatch_menu_event(MenuEvent{id});
  (void)app->events().emit(menu_event, nlohmann::json{{"id", id}});
}

// GLib calls this when the connection goes, as it does when the item is destroyed.
void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

GtkWidget* label_item(const MenuNode& n) {
  if (n.kind == Kind::check) return gtk_check_menu_item_new_with_label(n.text.c_str());
  if (!n.icon) return gtk_menu_item_new_with_label(n.text.c_str());
  // An icon beside the text, at the size of a menu icon.
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  // The first pixbuf only borrows these pixels, so `icon` must stay in scope until the scaled copy
  // exists. A row is width * 4 bytes, 128 for an icon 32 pixels wide.
  Icon icon = n.icon->icon();
  auto pixels = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
      icon.width * 4, nullptr, nullptr));
  auto scaled = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(pixels.get(), 16, 16, GDK_INTERP_BILINEAR));
  gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(scaled.get()));
  // Unlike a plain label, this one can show a shortcut; it takes the shortcut from the item set as
  // its accel widget below.
  GtkWidget* label = gtk_accel_label_new(n.text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0);
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(item), box);
  return item;
}

// `budget` is shared by the whole tree, because one submenu may be listed many times. Six entries
// of the same 1000-item submenu would need 6006 widgets; the fifth gets only 995 of its items and
// the sixth is not added.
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
    // Must come before the handler is connected: setting a check item active emits "activate",
    // which would otherwise report a click while the menu is being built.
    if (n.kind == Kind::check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n.checked);
    if (!n.accelerator.empty()) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(n.accelerator.c_str(), &key, &mods);
      // With a group, as in a menu bar, the keys work and are shown. Without one, as in a pop-up,
      // the label only shows them.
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
      // Past the depth limit the submenu is still attached, but empty.
      if (depth < max_menu_depth) fill(app, GTK_MENU_SHELL(sub), n, window, accels, depth + 1, budget);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    } else {
      // Only items without a submenu are connected, so opening a submenu sends no event.
      g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new Activation{&app, child, window},
                            free_activation, GConnectFlags(0));
    }
    gtk_menu_shell_append(shell, item);
    gtk_widget_show_all(item);
  }
}

// The data under these keys are plain pointers that hold no reference: the box and bar live by
// their containers, the group by the window.
constexpr const char* box_key = "shellkit-menu-box";
constexpr const char* bar_key = "shellkit-menu-bar";
constexpr const char* accels_key = "shellkit-menu-accels";

}  // namespace

Status check_accelerator(const std::string& accelerator) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
  // GTK reports text it cannot parse by setting the key to 0.
  if (key == 0) return fail("invalid accelerator `" + accelerator + "`");
  return {};
}

GtkWidget* build_native_menu(App& app, const std::shared_ptr<MenuNode>& menu, const std::string& window_label) {
  GtkWidget* native = gtk_menu_new();
  // A new widget has a floating reference; sinking it makes it a normal one, which the caller has
  // to release.
  g_object_ref_sink(native);
  std::size_t budget = max_native_items;
  fill(app, GTK_MENU_SHELL(native), *menu, window_label, nullptr, 0, budget);
  return native;
}

// The first call for a window rebuilds its layout; later calls find the box and swap only the bar
// and its accelerators.
void show_menu_bar(App& app, Window& w, const std::shared_ptr<MenuNode>& menu) {
  GtkWindow* win = w.gtk();
  auto* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(win), box_key));
  if (!box) {
    // The web view moves into a box below the bar.
    GtkWidget* view = GTK_WIDGET(w.webview());
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    auto held = GObjectPtr<GtkWidget>::ref(view);  // while it is in no container
    // A GtkWindow holds a single child, so the view has to leave before the box can go in.
    gtk_container_remove(GTK_CONTAINER(win), view);
    // The view is packed from the end and each bar from the start, so a bar added later still
    // lands above the view.
    gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
    held.reset();
    gtk_container_add(GTK_CONTAINER(win), box);
    gtk_widget_show(box);
    g_object_set_data(G_OBJECT(win), box_key, box);
  }
  // The old bar and group go before the new ones are stored, since the keys hold only one pointer
  // each. If the old group stayed, its shortcuts would remain attached to the window.
  if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(win), bar_key))) gtk_widget_destroy(old);
  if (auto* old = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(win), accels_key)))
    gtk_window_remove_accel_group(win, old);  // the window's reference goes with it
  auto accels = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(win, accels.get());  // the window keeps it
  g_object_set_data(G_OBJECT(win), accels_key, accels.get());
  GtkWidget* bar = gtk_menu_bar_new();
  std::size_t budget = max_native_items;
  fill(app, GTK_MENU_SHELL(bar), *menu, w.label(), accels.get(), 0, budget);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_widget_show(bar);
  g_object_set_data(G_OBJECT(win), bar_key, bar);
}

}  // namespace shellkit::commands
