// The deep-link service: configured schemes, the command-line rule, current
// links and the link event "deep-link://new-url".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/plugin.hpp"

namespace ormi::desktop {

class DeepLinkPlugin;

std::unique_ptr<shellkit::Plugin> make_deep_link_plugin();

}  // namespace ormi::desktop
