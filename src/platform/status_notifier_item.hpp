// A StatusNotifierItem (org.kde.StatusNotifierItem) on the session bus, made
// with GDBus: the object a tray host reads an icon, a tooltip and a menu path
// from and calls when the user clicks it.
//
// The item exports itself at its object path as soon as the session bus is
// connected and registers that path with every StatusNotifierWatcher that
// appears, so a watcher that starts later or restarts (a panel that crashed)
// gets a fresh registration. Without a watcher nothing is shown and nothing is
// printed.
//
// Hosts differ in what they call: some draw the menu themselves from the
// dbusmenu object named by `Menu` (xfce4-panel, KDE, GNOME's extension),
// others call Activate on a left click and ContextMenu on a right click and
// draw nothing (swaybar). Every method answers at once; what it asks for is
// handed to the owner's callbacks on the main loop after the reply. A host's
// activation token (ProvideXdgActivationToken, sent before an activation on
// Wayland) is kept until the next activation takes it.
//
// Main thread only: create, change and destroy it where the main loop runs.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.hpp"

namespace shellkit {

// One icon image as the protocol carries it: ARGB32 pixels in network byte order.
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::string argb;
};

// The icon's RGBA pixels as a pixmap (none for an icon that is not width x height x 4 bytes).
std::vector<IconPixmap> icon_pixmaps(const Icon& icon);

// A path element for `name` made of letters, digits and '_' only; names that
// differ give elements that differ.
std::string object_path_element(std::string_view name);

// What the item shows. Changed through StatusNotifierItem::update.
struct ItemProperties {
  std::string id;
  std::string title;
  std::string tooltip;
  bool active = true;                // Status "Active", else "Passive"
  std::string icon_name;             // looked up in icon_theme_path, then the theme
  std::string icon_theme_path;
  std::vector<IconPixmap> icon_pixmaps;
  std::string label;                 // text beside the icon, for hosts that show one
  bool item_is_menu = false;         // a left click shows the menu rather than Activate
  std::string menu_path;             // the com.canonical.dbusmenu object
};

// Where a host asked for something: screen coordinates as the host gives them,
// and the activation token it handed over before (empty: none).
struct ItemRequest {
  int x = 0;
  int y = 0;
  std::string activation_token;
};

struct ItemHandlers {
  std::function<void(const ItemRequest&)> activate;            // a left click
  std::function<void(const ItemRequest&)> secondary_activate;  // a middle click
  std::function<void(const ItemRequest&)> context_menu;        // a right click on a host without menus
};

class StatusNotifierItem {
 public:
  StatusNotifierItem(std::string object_path, ItemProperties properties, ItemHandlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  const std::string& object_path() const;
  const ItemProperties& properties() const;
  // Changes what the item shows; hosts are told with the protocol's signals
  // for whatever differs (NewIcon, NewTitle, NewToolTip, NewStatus, ...).
  void update(const std::function<void(ItemProperties&)>& change);
  // Tells hosts that the menu's object changed its layout as a whole.
  void menu_changed();

  // The token a host handed over and no activation has taken yet (empty: none); taken once.
  std::string take_activation_token();

  // Whether a tray host shows the item: it is registered with a watcher that
  // reports a registered host. Asks the watcher (at most 2 s); `done` runs on
  // the main loop, at once when there is no watcher. Not called when the item
  // goes first.
  void query_shown(std::function<void(bool shown)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shellkit
