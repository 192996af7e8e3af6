// One shell per desktop session: the first process owns a well-known name on
// the session bus; later launches hand their arguments to it and exit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/plugin.hpp"

namespace ormi::desktop {

using HandoffCallback =
    std::function<void(shellkit::App&, const std::vector<std::string>& argv, const std::string& cwd)>;

std::unique_ptr<shellkit::Plugin> make_single_instance_plugin(HandoffCallback on_handoff);

}  // namespace ormi::desktop
