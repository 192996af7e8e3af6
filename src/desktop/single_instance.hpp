// One shell per desktop session: the first process owns a well-known name on
// the session bus; later launches hand their arguments to it and exit.
//
// The first instance serves one object, `org.SingleInstance.DBus` with the
// method `ExecuteCallback(as argv, s cwd)`, under the name
// "<identifier>.SingleInstance". Calls are served one at a time on a thread of
// the plugin's own (the bus connection lives in that thread's main context),
// never on the main loop: the handoff callback posts what it wants done with
// windows.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/handoff.hpp"
#include "platform/plugin.hpp"
#include "platform/core/result.hpp"

namespace ormi::desktop {

// `activation_token`: the later launch's XDG activation token or startup id, empty when it had none.
using HandoffCallback = std::function<void(shellkit::App&, const std::vector<std::string>& argv,
                                           const std::string& cwd, const std::string& activation_token)>;

// The plugin `single-instance`, deciding on the application's own identifier.
std::unique_ptr<shellkit::Plugin> make_single_instance_plugin(HandoffCallback on_handoff);
// test seam: the same with another identifier for the bus name (the shell uses its own).
std::unique_ptr<shellkit::Plugin> make_single_instance_plugin(HandoffCallback on_handoff, std::string identifier);

}  // namespace ormi::desktop
