#include "desktop/deep_link_plugin.hpp"

#include "platform/command_plugin.hpp"

namespace ormi::desktop {

std::unique_ptr<shellkit::Plugin> make_deep_link_plugin() {
  return shellkit::CommandPlugin::create("deep-link", {}).value();
}

}  // namespace ormi::desktop
