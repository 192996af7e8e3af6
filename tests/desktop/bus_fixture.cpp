/*
 * Runs a dbus-daemon as a child process, learns its address from its standard output and kills it
 * in the destructor. A failed start leaves address_ empty and sets why_ instead of throwing, so
 * address() has to be checked before connect() is of use.
 */
#include "bus_fixture.hpp"

namespace ormi::testing {

PrivateBus::PrivateBus() {
  shellkit::GErrorSlot err;
  daemon_ = shellkit::GObjectPtr<GSubprocess>::adopt(
      g_subprocess_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                       err.out(), "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                       nullptr));
  if (!daemon_) {
    why_ = "cannot start dbus-daemon: " + err.message();
    return;
  }
  // The daemon prints its address once it listens.
  auto in = shellkit::GObjectPtr<GDataInputStream>::adopt(
      g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get())));
  shellkit::GErrorSlot read_err;
  // Blocks until the daemon has written a full line or closed its output; the latter gives null as
  // well.
  shellkit::GCharPtr line(g_data_input_stream_read_line(in.get(), nullptr, nullptr, read_err.out()));
  if (!line) {
    why_ = "dbus-daemon printed no address: " + read_err.message();
    return;
  }
  address_ = line.get();
}

PrivateBus::~PrivateBus() {
  if (!daemon_) return;
  g_subprocess_force_exit(daemon_.get());
  // Waiting after the kill means the daemon is gone before the fixture is.
  g_subprocess_wait(daemon_.get(), nullptr, nullptr);
}

shellkit::GObjectPtr<GDBusConnection> PrivateBus::connect() const {
  return shellkit::GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
}

}  // namespace ormi::testing
