// The tray group: tray icons that a page makes, each a resource of its web
// view, with an icon from the image group and a menu from the menu group.
#pragma once

#include <memory>

#include "platform/commands/menu.hpp"
#include "platform/core/invocation.hpp"

namespace shellkit::commands {

// Where a page may ask tray icon files to be written: an existing directory
// of the user's under the runtime, temporary or cache directory.
Result<std::string> tray_icon_directory(std::string_view path);

CommandTable tray_commands(std::shared_ptr<MenuState> state);

}  // namespace shellkit::commands
