// A private session bus for one test suite: a dbus-daemon of its own,
// ended when the fixture goes.
#pragma once

#include <gio/gio.h>

#include <string>

#include "platform/gobject.hpp"

namespace ormi::testing {

class PrivateBus {
 public:
  // Starts dbus-daemon with the session configuration; address() is empty
  // when that failed (why() says what happened).
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  const std::string& why() const { return why_; }
  // A new client connection to the bus (null on failure).
  shellkit::GObjectPtr<GDBusConnection> connect() const;

 private:
  shellkit::GObjectPtr<GSubprocess> daemon_;
  std::string address_;
  std::string why_;
};

}  // namespace ormi::testing
