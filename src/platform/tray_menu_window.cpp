/*
 * Turns a GTK menu into a column of buttons, headings and separators in a top-level window. The
 * menu is read once, while the window is built, so later changes to it do not show. A chosen item,
 * Escape, a loss of focus and a close request all end in request_close, which finds the
 * WindowState attached to the window and reports the closing at most once. Nothing here hides or
 * destroys the window. The buttons hold plain pointers to the menu's items and take no reference.
 */
#include "platform/tray_menu_window.hpp"

#include <memory>
#include <utility>

namespace shellkit {

namespace {

// Nested submenus deeper than this are left out of the window.
constexpr int max_depth = 8;

struct WindowState {
  std::function<void()> closed;
  bool done = false;

  void close() {
    if (done) return;
    // Set before the callback runs, so a close that arrives from inside it, or a focus loss before
    // the owner destroys the window, returns at once.
    done = true;
    if (closed) closed();
  }
};

WindowState* state_of(GtkWidget* window) {
  return static_cast<WindowState*>(g_object_get_data(G_OBJECT(window), "shellkit-tray-menu-window"));
}

// The text of a menu item: its label, wherever in the item it sits.
std::string item_text(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
  if (!GTK_IS_CONTAINER(widget)) return {};
  std::string found;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  // Depth first, stopping at the first text that is not empty: in an item holding a box with an
  // icon and a label, the icon yields nothing and the label is taken.
  for (GList* c = children; c && found.empty(); c = c->next) found = item_text(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

void request_close(GtkWidget* window) {
  if (WindowState* state = state_of(window)) state->close();
}

void choose(GtkButton* button, gpointer item) {
  // The window goes first: the item's handlers may show another window.
  request_close(gtk_widget_get_toplevel(GTK_WIDGET(button)));
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
}

void add_items(GtkBox* box, GtkMenu* menu, int depth) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* item = GTK_WIDGET(c->data);
    // This tests the item's own flag and not its parents', so the items of a menu that is not
    // popped up still count.
    if (!gtk_widget_get_visible(item)) continue;
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      gtk_box_pack_start(box, gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 4);
      continue;
    }
    if (!GTK_IS_MENU_ITEM(item)) continue;
    const std::string text = item_text(item);
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
    if (submenu && GTK_IS_MENU(submenu)) {
      // The menu itself is depth 0, so items down to depth 8 are added; a submenu found at depth 8
      // is dropped together with its heading.
      if (depth >= max_depth) continue;
      GtkWidget* heading = gtk_label_new(text.c_str());
      gtk_label_set_xalign(GTK_LABEL(heading), 0);
      // A heading at depth 1 starts at 18 pixels and its items, at depth 2, at 24.
      gtk_widget_set_margin_start(heading, 6 + 12 * depth);
      gtk_widget_set_sensitive(heading, FALSE);
      gtk_box_pack_start(box, heading, FALSE, FALSE, 2);
      add_items(box, GTK_MENU(submenu), depth + 1);
      continue;
    }
    GtkWidget* button;
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
      button = gtk_check_button_new_with_label(text.c_str());
      // Must come before "clicked" is connected: GTK emits that signal when this call changes the
      // state, and choose would then activate the item while the window is being built.
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button),
                                   gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
    } else {
      button = gtk_button_new_with_label(text.c_str());
      gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
      if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(button)); GTK_IS_LABEL(label))
        gtk_label_set_xalign(GTK_LABEL(label), 0);
    }
    gtk_widget_set_margin_start(button, 12 * depth);
    gtk_widget_set_sensitive(button, gtk_widget_get_sensitive(item));
    g_signal_connect(button, "clicked", G_CALLBACK(choose), item);
    gtk_box_pack_start(box, button, FALSE, FALSE, 0);
  }
  g_list_free(children);
}

}  // namespace

GtkWidget* make_tray_menu_window(GtkMenu* menu, const std::string& title, std::function<void()> closed) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  // A fixed size: tiling compositors float such a window instead of giving it a tile.
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  g_object_set_data_full(G_OBJECT(window), "shellkit-tray-menu-window", new WindowState{std::move(closed)},
                         [](gpointer p) { delete static_cast<WindowState*>(p); });

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_set_border_width(GTK_CONTAINER(box), 6);
  add_items(GTK_BOX(box), menu, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  // The unary plus turns the captureless lambda into a function pointer, which the G_CALLBACK cast
  // needs.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     request_close(w);
                     return TRUE;  // the owner destroys it
                   }),
                   nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     request_close(w);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* key, gpointer) -> gboolean {
                     // Other keys go on to GTK, so the buttons can still be reached and pressed
                     // from the keyboard.
                     if (key->keyval != GDK_KEY_Escape) return FALSE;
                     request_close(w);
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_show_all(box);
  return window;
}

}  // namespace shellkit
