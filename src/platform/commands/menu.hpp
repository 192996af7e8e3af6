// The menu group: menus that a page builds from items (menu_model.hpp), shown
// as native GTK menus (menu_native.hpp): a pop-up, a window's menu bar, a
// tray's menu. Menus and items are resources of the web view that made them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/commands/menu_model.hpp"
#include "platform/commands/menu_native.hpp"
#include "platform/core/invocation.hpp"

namespace shellkit::commands {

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

// The menu an argument names by its resource id.
Result<std::shared_ptr<MenuNode>> menu_arg(const Invocation& inv, std::string_view key);

CommandTable menu_commands(std::shared_ptr<MenuState> state);

}  // namespace shellkit::commands
