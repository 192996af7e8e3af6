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

// Notifications handed on and not yet answered, bounded in count and in the
// bytes of their texts: a server that never answers, or a page that sends
// large texts faster than the server takes them, cannot make the shell hold
// them without bound. Safe to use from many threads.
class NotificationsInFlight {
 public:
  static constexpr std::size_t max_count = 256;
  static constexpr std::size_t max_bytes = std::size_t(16) << 20;

  // Takes room for one notification of `bytes`; false (and nothing taken)
  // when there is none.
  bool enter(std::size_t bytes);
  void leave(std::size_t bytes);

 private:
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> bytes_{0};
};

// The bytes of a notification's texts, as they count against the bound.
std::size_t text_bytes(const DesktopNotification& n);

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
  std::shared_ptr<NotificationsInFlight> in_flight_ = std::make_shared<NotificationsInFlight>();
};

// The executable's file name without its directories, as notifications name
// the application.
std::string executable_name();

}  // namespace ormi::bridge
