// Reading the arguments of the two notify commands into a notification.
#pragma once

#include <string_view>

#include "bridge/notification_delivery.hpp"
#include "platform/core/invocation.hpp"
#include "platform/core/result.hpp"

namespace ormi::bridge {

// `plugin:ormi-notify|notify`: title (string), body (string), channelId
// (string or null, optional, then dropped), read in that order.
shellkit::Result<DesktopNotification> read_ormi_notify_args(const shellkit::Args& args);

// `plugin:notification|notify`: the object `options`. Of its keys title, body,
// icon and sound make the notification (title defaulting to `default_title`);
// the service's other known keys are type-checked and ignored, unknown keys
// are ignored.
shellkit::Result<DesktopNotification> read_notify_options(const shellkit::Args& args, std::string_view default_title);

}  // namespace ormi::bridge
