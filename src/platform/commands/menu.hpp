// The menu group: menus that a page builds from items, shown as native GTK
// menus (a pop-up, a window's menu bar, a tray's menu). Menus and items are
// resources of the web view that made them; an activated item delivers
// MenuEvent{id} to the application's menu handlers and the event
// "menu://activated" with {id} to pages.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/commands/image.hpp"
#include "platform/invocation.hpp"
#include "platform/resources.hpp"

namespace shellkit::commands {

inline constexpr std::size_t max_menu_items = 1000;     // children of one menu
inline constexpr std::size_t max_native_items = 5000;   // widgets of one native menu
inline constexpr int max_menu_depth = 16;
inline constexpr std::size_t max_menu_text = 1024;

inline constexpr std::string_view menu_event = "menu://activated";

struct MenuNode : Resource {
  enum class Kind { menu, submenu, item, check, separator, predefined };
  Kind kind = Kind::item;
  std::int64_t rid = 0;  // in the table of the web view that made it
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::shared_ptr<Image> icon;
  std::string action;  // for predefined items: copy, paste, quit, …
  std::vector<std::shared_ptr<MenuNode>> children;  // menu and submenu
  bool has_children() const { return kind == Kind::menu || kind == Kind::submenu; }
};

// What the menu and tray groups of one application share: which menu each
// window shows as its menu bar, and whom to tell when a menu changes.
struct MenuState {
  std::map<std::string, std::shared_ptr<MenuNode>, std::less<>> window_menus;  // by window label
  std::vector<std::pair<std::uint64_t, std::function<void()>>> observers;       // refreshed on change
  std::uint64_t next_observer = 1;
  // Trays that pages made, by tray id: the web view and resource id holding each.
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>, std::less<>> trays;
  std::uint64_t next_tray = 1;
};

// Builds a native menu (GtkMenu) of `menu`'s items; activations act on the
// window `window_label` (predefined items) and reach the menu handlers.
// Returns a new, sunk reference.
GtkWidget* build_native_menu(App& app, const std::shared_ptr<MenuNode>& menu, const std::string& window_label);

// The menu an argument names by its resource id.
Result<std::shared_ptr<MenuNode>> menu_arg(const Invocation& inv, std::string_view key);

CommandTable menu_commands(std::shared_ptr<MenuState> state);

}  // namespace shellkit::commands
