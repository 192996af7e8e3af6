// Where the installed application keeps its parts, told to the platform: the
// web-process extension, the files an AppImage brings, and what a restart
// starts.
#pragma once

#include "platform/app.hpp"
#include "platform/core/context.hpp"

namespace ormi::lib {

// Fills in the platform's web-extension folder (<prefix>/<library dir>/web-extensions,
// beside the program, in the build tree as in an install), the AppImage's own
// folder for the sandbox, and the restart program (the AppImage when the program
// runs from one, else the executable).
void describe_installation(shellkit::Context& context);

// Run from an AppImage (APPDIR set), puts the icon that notifications name
// (the executable's name, 128 x 128 from the image) into the user's icon theme
// when nothing is there under that name; on a worker, off the start-up path.
void provide_appimage_icon(shellkit::App& app);

}  // namespace ormi::lib
