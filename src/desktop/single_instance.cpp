#include "desktop/single_instance.hpp"

#include "platform/command_plugin.hpp"

namespace ormi::desktop {

std::unique_ptr<shellkit::Plugin> make_single_instance_plugin(HandoffCallback) {
  return shellkit::CommandPlugin::create("single-instance", {}).value();
}

}  // namespace ormi::desktop
