// The tests' one notification server: on a private session bus
// (support/private_bus.hpp) for the notification tests and the delivery
// benchmark, and as the process notification_server_main.cpp for the
// end-to-end harness.
#pragma once

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gobject.hpp"
#include "support/private_bus.hpp"

namespace ormi::testing {

// org.freedesktop.Notifications served from a thread of its own, recording each
// Notify call with the time it arrived. A Notify call gets the id it replaces,
// else a new one; CloseNotification announces NotificationClosed (reason 3).
class NotificationServer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Call {
    std::uint32_t id = 0;
    std::string sender;  // the caller's unique bus name
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints;  // values in GVariant text form, e.g. 'bell'
    nlohmann::json hint_values;                 // the same as plain JSON values, e.g. "bell"
    std::int32_t expire_timeout = 0;
    Clock::time_point at;
    std::chrono::system_clock::time_point wall_at;  // for comparing with other processes' clocks
  };

  // Runs on the server's thread for each Notify call, before it is answered.
  using CallObserver = std::function<void(const Call&)>;

  // answer = false: calls are recorded but never answered (a hung server).
  explicit NotificationServer(const std::string& bus_address, bool answer = true, CallObserver observer = {});
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  std::vector<Call> calls() const;
  // The calls from index `first` on, in arrival order.
  std::vector<Call> calls_since(std::size_t first) const;
  std::size_t count() const;
  // Waits until at least `n` calls have arrived; false on timeout.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  static void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  void run(const std::string& address);

  void notify(GVariant* parameters, GDBusMethodInvocation* invocation);

  const bool answer_;
  const CallObserver observer_;
  shellkit::GMainContextPtr context_;
  shellkit::GMainLoopPtr loop_;
  shellkit::GObjectPtr<GDBusConnection> connection_;
  std::vector<shellkit::GObjectPtr<GDBusMethodInvocation>> held_;  // calls never answered
  std::thread thread_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
  bool ready_ = false;
  std::string failure_;
  std::uint32_t next_id_ = 1;
};

}  // namespace ormi::testing
