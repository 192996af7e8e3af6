#include "bridge/notifications.hpp"

#include "bridge/notification_options.hpp"
#include "bridge/notification_service.hpp"
#include "platform/app.hpp"
#include "platform/command_plugin.hpp"

namespace ormi::bridge {
namespace {

// A thin front to the notification service: read the arguments, hand the
// notification over, answer null. Delivery failures never reach the page.
shellkit::Answer ormi_notify(shellkit::Invocation& inv) {
  auto n = TRY(read_ormi_notify_args(inv.arguments()));
  if (auto* service = inv.app.plugin_as<NotificationService>(NotificationService::plugin_name)) {
    service->show(inv.app, std::move(n));
  }
  return nlohmann::json();
}

}  // namespace

std::unique_ptr<shellkit::Plugin> make_notification_plugin() { return std::make_unique<NotificationService>(); }

std::unique_ptr<shellkit::Plugin> make_ormi_notify_plugin() {
  shellkit::CommandTable commands;
  commands["notify"] = shellkit::answering(ormi_notify);
  return shellkit::CommandPlugin::create("ormi-notify", std::move(commands)).value();
}

}  // namespace ormi::bridge
