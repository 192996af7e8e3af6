// How the desktop recognises the application's windows: the program name and
// class (X11 WM_CLASS, the Wayland app id) and the default window icon.
#pragma once

#include "platform/core/context.hpp"

namespace shellkit {

// Before the toolkit starts: names the program after the application's
// identifier, so a desktop entry of that name is the windows' launcher.
void set_program_identity(const AppInfo& info);

// After the toolkit has started: the windows' class (X11 WM_CLASS) is the identifier.
void set_program_class(const AppInfo& info);

// After the toolkit has started: every window made from now on carries `icon`.
// An icon whose size does not match its pixels is ignored.
void set_default_window_icon(const Icon& icon);

}  // namespace shellkit
