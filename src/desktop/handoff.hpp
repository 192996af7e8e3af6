// The session-bus side of single-instance handoff, toolkit-free: naming, the
// first instance's server and a later launch's call.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace ormi::desktop {

inline constexpr std::string_view handoff_interface = "org.SingleInstance.DBus";
inline constexpr std::string_view handoff_method = "ExecuteCallback";

// What one handoff may carry; a call beyond it is answered with
// org.freedesktop.DBus.Error.LimitsExceeded and nothing of the shell runs.
inline constexpr std::size_t max_handoff_args = 4096;
inline constexpr std::size_t max_handoff_bytes = std::size_t{1} << 20;  // argv and cwd together
// How long a later launch waits for the first instance's reply.
inline constexpr int handoff_timeout_ms = 10000;
// A restart hands the name from the old process to the new one: how long the
// old one waits for the new one to queue for it, and how long the new one
// waits in the queue.
inline constexpr int handover_wait_ms = 10000;
inline constexpr int queued_wait_ms = 20000;

// "<identifier>.SingleInstance".
std::string bus_name_for(std::string_view identifier);
// Every "." becomes "/", then every "-" becomes "_", and a leading "/" is
// added when missing: "dev.solvar.ormi.SingleInstance" -> "/dev/solvar/ormi/SingleInstance".
std::string object_path_for(std::string_view bus_name);

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the socket
// $XDG_RUNTIME_DIR/bus when it exists. No bus is ever launched for it.
std::optional<std::string> session_bus_address();

// This launch's token (shellkit::valid_startup_id): XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID (empty: none).
std::string launch_activation_token();

// The argument vector as a later launch sends it: D-Bus strings are UTF-8, so
// an element that is not valid UTF-8 is sent with each maximal invalid subpart
// replaced by one U+FFFD (which the deep-link rule never accepts as a link).
std::vector<std::string> handoff_args(const std::vector<std::string>& raw);
// The working directory, or "" when it cannot be determined (deleted, too long)
// or is not valid UTF-8.
std::string handoff_cwd();

// The first instance's side: a session-bus connection, opened on a thread of
// its own, that serves the handoff object and owns the bus name.
class HandoffServer {
 public:
  // `activation_token`: what the caller's Activate just before brought (empty: none).
  using Handler = std::function<void(const std::vector<std::string>& argv, const std::string& cwd,
                                     const std::string& activation_token)>;
  enum class Outcome {
    first,        // the name is ours; the server runs
    taken,        // another process owns the name
    unavailable,  // no bus, connection refused, or the name request failed otherwise
  };
  struct Started {
    Outcome outcome;
    std::unique_ptr<HandoffServer> server;  // set for Outcome::first only
  };
  enum class Claim {
    // Get the name at once or not at all.
    now,
    // A restarted process: queue for the name, which the process it replaces
    // holds and hands over, and wait up to queued_wait_ms for it. When the wait
    // runs out, leave the queue and run unprotected (Outcome::unavailable).
    after_predecessor,
  };

  // Connects to `address`, serves the object at `object_path` and requests
  // `bus_name` as `claim` says. Blocks until that is settled. `handler` runs
  // on the server's thread, once per accepted call, one call at a time.
  static Started start(const std::string& address, const std::string& bus_name, const std::string& object_path,
                       Handler handler, Claim claim = Claim::now);

  // Stops the thread; the connection closes, and with it the bus drops the name.
  ~HandoffServer();
  HandoffServer(const HandoffServer&) = delete;
  HandoffServer& operator=(const HandoffServer&) = delete;

  // Gives the name up, waiting for the bus's answer (whose outcome is ignored).
  void release_name();
  // A restart: waits up to handover_wait_ms until a process that descends
  // from `successor` (the new copy, or a launcher it runs under) queues for
  // the name, then gives the name up, so that the bus passes it straight to
  // the first in the queue: there is no moment at which the name is free.
  void hand_over(long successor);

  struct Impl;

 private:
  explicit HandoffServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A later launch's side: opens its own plain connection, hands its
// launcher's activation token over (org.freedesktop.Application.Activate with
// "activation-token" and "desktop-startup-id" in its platform data), then calls
// ExecuteCallback on the first instance, waiting up to `timeout_ms` for the
// reply. Fails when no connection or no reply could be had, or the reply is an error.
// A launch whose token the first instance did not take with a successful
// call completes its own startup notification (shellkit::complete_own_startup).
shellkit::Status call_first_instance(const std::string& address, const std::string& bus_name,
                                     const std::string& object_path, const std::vector<std::string>& argv,
                                     const std::string& cwd, int timeout_ms = handoff_timeout_ms);

// A later launch's shortcut, taken before the toolkit and the web engine are
// loaded: when the bus name of `identifier` already has an owner, hands argv
// and cwd to it and returns true, whether the call went through or not (a
// later launch ends either way). False when there is no bus or no owner: this
// process goes on to start, and the single-instance plugin decides for good.
bool hand_over_if_running(std::string_view identifier, const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace ormi::desktop
