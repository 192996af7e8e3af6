// The notification service ("notification"): the component that shows desktop
// notifications for the whole shell, its commands notify,
// is_permission_granted and request_permission, and the page script that
// replaces the page's Notification API.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/notification_delivery.hpp"
#include "platform/plugin.hpp"

namespace ormi::bridge {

class NotificationService final : public shellkit::Plugin {
 public:
  static constexpr std::string_view plugin_name = "notification";

  NotificationService();

  std::string_view name() const override { return plugin_name; }
  // Learns the application name (the executable's file name) that every
  // notification carries.
  shellkit::Status init(shellkit::App& app) override;
  const shellkit::CommandTable& commands() const override { return commands_; }
  std::string_view page_script() const override;

  // Hands `n` to a worker, which passes it to the bus without waiting for the
  // server's reply; returns at once. `done`, if set, hears the outcome on the
  // main loop (a refusal at once when too many notifications wait for replies).
  void show(shellkit::App& app, DesktopNotification n, NotificationSender::Done done = {}) const;

 private:
  shellkit::CommandTable commands_;
  std::shared_ptr<NotificationSender> sender_;  // shared with sends still running
  // Notifications shown and not yet answered by the server (or failed).
  std::shared_ptr<std::atomic<std::size_t>> in_flight_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The executable's file name without its directories, as notifications name
// the application.
std::string executable_name();

}  // namespace ormi::bridge
