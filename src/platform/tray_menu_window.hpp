// A tray menu shown as a small window of its own, for displays where a menu
// cannot pop up by itself: a Wayland compositor maps a pop-up only over a
// window of the same application, and the tray's menu belongs to none (the
// main window is usually hidden when the tray is used).
//
// The window mirrors a GTK menu: a button per item (a check button for a check
// item, a heading with its items for a submenu, a line for a separator), with
// the items' texts and sensitivity. A button activates the menu's own item, so
// the item's handlers run as for a click in the menu. The window goes when an
// item is chosen, on Escape, or when it loses the focus.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace shellkit {

// A new window (not shown yet) for `menu`, which must outlive it; `title`
// names it for the window manager. `closed` runs once when the window is to
// go (its owner destroys it, on the next idle turn at the earliest).
GtkWidget* make_tray_menu_window(GtkMenu* menu, const std::string& title, std::function<void()> closed);

}  // namespace shellkit
