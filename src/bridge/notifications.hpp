// Desktop notifications: the shell's `ormi-notify` plugin and the notification service.
#pragma once

#include <memory>

#include "platform/plugin.hpp"

namespace ormi::bridge {

// The notification service ("notification"): notify, is_permission_granted,
// request_permission, and the page's Notification API replacement.
std::unique_ptr<shellkit::Plugin> make_notification_plugin();

// The shell's own "ormi-notify" plugin with its `notify` command.
std::unique_ptr<shellkit::Plugin> make_ormi_notify_plugin();

}  // namespace ormi::bridge
