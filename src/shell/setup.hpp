// The setup step, run once when the event loop is ready and the main window exists.
#pragma once

#include "platform/app.hpp"

namespace ormi::shell {

shellkit::Status setup(shellkit::App& app);

}  // namespace ormi::shell
