// Delivery of desktop notifications to the session bus's notification server
// (org.freedesktop.Notifications, method Notify) with GDBus.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gobject.hpp"
#include "platform/result.hpp"

namespace ormi::bridge {

// What one Notify call carries besides the fixed values (replaces id 0, no
// actions, the server's default expiration).
struct DesktopNotification {
  std::string summary;
  std::string body;
  std::optional<std::string> icon;   // absent: the application name
  std::optional<std::string> sound;  // the "sound-name" hint
};

// The Notify parameters, type (susssasa{sv}i): application name, replaces id
// 0, application icon, summary, body, no actions, hints, timeout -1. Text that
// is not UTF-8 is repaired, since D-Bus strings must be valid UTF-8.
shellkit::GVariantPtr notify_parameters(const DesktopNotification& n, std::string_view app_name);

// Sends notifications, blocking the calling thread (a worker) until the server
// answers, the call times out or the bus fails. Safe to use from many threads.
class NotificationSender {
 public:
  enum class Connections {
    per_notification,  // connect, call, close for every notification
    shared,            // one connection, opened on first use and again after it closes
  };
  struct Options {
    Connections connections = Connections::shared;
    std::chrono::milliseconds call_timeout{25000};
  };

  NotificationSender(std::string app_name, Options options);
  NotificationSender(const NotificationSender&) = delete;
  NotificationSender& operator=(const NotificationSender&) = delete;
  ~NotificationSender();

  const std::string& app_name() const { return app_name_; }
  // The server's notification id, or why the call failed.
  shellkit::Result<std::uint32_t> send(const DesktopNotification& n);

 private:
  shellkit::Result<shellkit::GObjectPtr<GDBusConnection>> connection();
  void forget(GDBusConnection* failed);

  const std::string app_name_;
  const Options options_;
  std::mutex lock_;
  shellkit::GObjectPtr<GDBusConnection> shared_;
};

}  // namespace ormi::bridge
