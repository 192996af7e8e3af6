// A tray icon with a menu, shown through a StatusNotifier host: the
// platform's own StatusNotifierItem (platform/status_notifier_item.hpp) with
// its menu exported as com.canonical.dbusmenu by libdbusmenu (the menu is
// built with GTK and read by libdbusmenu-gtk's parser). Activating a menu item
// delivers MenuEvent{item id} to every menu handler of the application.
//
// The item carries the icon's pixels (IconPixmap) and, for hosts that look
// icons up by name, the same pixels as a PNG in a private directory (mode
// 0700) announced as its icon theme path; the directory goes with the tray.
//
// A left click: with an activation handler, the handler (the item says it is
// no menu, ItemIsMenu false); without one, the menu. A host that draws no menus
// asks for it with ContextMenu, and the tray pops the same menu up as a GTK
// menu at the pointer (X11; a Wayland compositor gives a menu without a parent
// window no place). Where no StatusNotifierWatcher runs nothing is shown and
// nothing is printed; a watcher that starts later, or again, gets the item.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/result.hpp"

namespace shellkit {

class App;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::string accelerator;  // GTK accelerator syntax, e.g. "<Control>q"; empty for none
};

// A checked menu item: the id is not empty, the accelerator (if any) parses.
Result<MenuItem> make_menu_item(std::string id, std::string text, bool enabled = true,
                                std::string accelerator = {});

struct Menu {
  std::vector<MenuItem> items;  // in display order
};

// A checked menu: item ids are unique, so an activation names one item.
Result<Menu> make_menu(std::vector<MenuItem> items);

// A left (or, `secondary`, middle) click on the tray icon, with the activation
// token the host handed over for it (empty: none). A window presented for the
// click should be shown with that token (xdg-activation on Wayland, the startup
// id on X11) so that the compositor lets it take the focus.
struct TrayActivation {
  std::string activation_token;
  bool secondary = false;
};

struct TraySpec {
  // Names the item on the bus (its Id and object path) and the icon file; letters, digits, '.', '_' and '-'.
  std::string id;
  // Copied when the tray is created; none: the desktop's generic application icon.
  std::optional<Icon> icon;
  // The item's ToolTip, and its Title (what hosts without tooltips show on
  // hover) and the icon's accessible description.
  std::string tooltip;
  // Text shown beside the icon on hosts that show one (XAyatanaLabel); none: icon only.
  std::optional<std::string> title;
  Menu menu;
  // What a click on the icon does; none: it shows the menu.
  std::function<void(const TrayActivation&)> on_activate;
};

class Tray {
 public:
  // Main thread. `app` must outlive the tray (App::set_tray keeps it so).
  static Result<std::unique_ptr<Tray>> create(App& app, const TraySpec& spec);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  const std::string& id() const;

  // Changes shown at once (main thread).
  // A new icon (none: the generic one), written under a new file name so that
  // hosts which cache icons by name show it.
  Status set_icon(const std::optional<Icon>& icon);
  void set_tooltip(std::string tooltip);
  void set_title(std::optional<std::string> title);
  void set_visible(bool visible);
  // Icon files go into a new private directory under `base` from now on.
  Status set_icon_base_directory(const std::string& base);
  // The menu the tray shows: built by `build` (a new, sunk GtkMenu reference)
  // in place of the items the tray was described with, now and for every pop-up.
  void set_menu_builder(std::function<GtkWidget*()> build);
  // Builds the menu again (after its items changed).
  void refresh_menu();
  // Where the icon file lies: <icon_theme_path>/<icon_name>.png (empty without an icon).
  const std::string& icon_theme_path() const;
  const std::string& icon_name() const;
  // Whether a tray host shows the icon now (asks the watcher; see
  // StatusNotifierItem::query_shown). `done` runs on the main loop, not at all
  // when the tray goes first.
  void query_shown(std::function<void(bool shown)> done);

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shellkit
