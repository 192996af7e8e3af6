// Delivery of desktop notifications to the session bus's notification server
// (org.freedesktop.Notifications, method Notify) with GDBus.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gobject.hpp"
#include "platform/core/result.hpp"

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

// Sends notifications to the server. send() blocks the calling thread until
// the server answers, the call times out or the bus fails; post() only hands
// the call to the bus and returns. Safe to use from many threads.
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
  using Done = std::function<void(shellkit::Result<std::uint32_t>)>;

  // The server's notification id, or why the call failed.
  shellkit::Result<std::uint32_t> send(const DesktopNotification& n);
  // Sends without waiting for the reply. Opening the connection (first use,
  // or after the bus went away) still blocks the caller. `done`, if set, gets
  // the outcome: at once when there is no connection, else from the main
  // context that is the calling thread's default when post() is called (the
  // main loop for a worker), once the reply, an error or the timeout is in.
  void post(const DesktopNotification& n, Done done = {});

 private:
  shellkit::Result<shellkit::GObjectPtr<GDBusConnection>> connection();
  void forget(GDBusConnection* failed);

  const std::string app_name_;
  const Options options_;
  std::mutex lock_;
  shellkit::GObjectPtr<GDBusConnection> shared_;
};

}  // namespace ormi::bridge
