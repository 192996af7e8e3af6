// A private session bus for tests and benchmarks: a dbus-daemon of their own,
// ended (and reaped) when the object goes.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <string>

#include "platform/gobject.hpp"

namespace ormi::testing {

class PrivateBus {
 public:
  // A daemon at an address of its own choosing; address() is empty when it
  // did not start (why() says what happened), so a suite can skip.
  PrivateBus();
  // A daemon listening on a unix socket at `socket_path`; throws when it does
  // not start. Starting a second one at the same path after the first has
  // gone looks to clients like a restarted session bus.
  explicit PrivateBus(const std::string& socket_path);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  const std::string& why() const { return why_; }
  // A new client connection to the bus (null on failure).
  shellkit::GObjectPtr<GDBusConnection> connect() const;
  // Ends the daemon now and waits for it.
  void stop();

 private:
  // Starts the daemon with `listen` (an --address option, or empty); false
  // with why_ set on failure.
  bool start(const std::string& listen);

  pid_t pid_ = -1;
  std::string address_;
  std::string why_;
};

}  // namespace ormi::testing
