#include "bridge/notifications.hpp"

#include "platform/command_plugin.hpp"

namespace ormi::bridge {

std::unique_ptr<shellkit::Plugin> make_notification_plugin() {
  return shellkit::CommandPlugin::create("notification", {}).value();
}

std::unique_ptr<shellkit::Plugin> make_ormi_notify_plugin() {
  return shellkit::CommandPlugin::create("ormi-notify", {}).value();
}

}  // namespace ormi::bridge
