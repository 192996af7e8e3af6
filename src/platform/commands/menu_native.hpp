// Menu trees (menu_model.hpp) shown as native GTK menus: pop-ups and tray
// menus (build_native_menu) and a window's menu bar (show_menu_bar). An
// activated item delivers MenuEvent{id} to the application's menu handlers and
// the event "menu://activated" with {id} to pages; a predefined item acts on
// its window instead.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/commands/menu_model.hpp"
#include "platform/core/result.hpp"

namespace shellkit {
class App;
class Window;
}  // namespace shellkit

namespace shellkit::commands {

inline constexpr std::string_view menu_event = "menu://activated";

// Refuses an accelerator ("<Control>q") that GTK cannot parse.
Status check_accelerator(const std::string& accelerator);

// Builds a native menu (GtkMenu) of `menu`'s items; activations act on the
// window `window_label` (predefined items) and reach the menu handlers.
// Returns a new, sunk reference.
GtkWidget* build_native_menu(App& app, const std::shared_ptr<MenuNode>& menu, const std::string& window_label);

// Shows `menu` as the menu bar of `w`, with its accelerators, in place of the
// one it showed before.
void show_menu_bar(App& app, Window& w, const std::shared_ptr<MenuNode>& menu);

}  // namespace shellkit::commands
