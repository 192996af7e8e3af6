/*
 * Runs a dbus-daemon as a child process and hands out connections to it. start() spawns the
 * daemon, then blocks until it has printed its address on a pipe, which shows that it is
 * listening; connect() uses that address. The child's pid is the state that ties start() and
 * stop() together, and stop() must run to signal and reap it.
 */
#include "support/private_bus.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace ormi::testing {
namespace {

// How long the daemon may take to print its address.
constexpr int address_timeout_ms = 10000;

// Reads one line from `fd` within `timeout_ms`; empty when nothing came.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    // Byte by byte, so nothing after the newline is consumed. End of file, as when the daemon
    // quits early, also gives an empty line.
    if (read(fd, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

PrivateBus::PrivateBus() { start({}); }

PrivateBus::PrivateBus(const std::string& socket_path) {
  // A socket file left by an earlier daemon would make the new one fail to bind.
  unlink(socket_path.c_str());
  if (!start("--address=unix:path=" + socket_path)) throw std::runtime_error(why_);
}

PrivateBus::~PrivateBus() { stop(); }

bool PrivateBus::start(const std::string& listen) {
  // With --nofork the spawned pid is the daemon itself, the one stop() signals and waits for.
  std::vector<const char*> argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"};
  if (!listen.empty()) argv.push_back(listen.c_str());
  argv.push_back(nullptr);
  int out = -1;
  GPid pid = 0;
  shellkit::GErrorSlot error;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv.data()), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                         G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, &pid, nullptr, &out, nullptr, error.out())) {
    why_ = "cannot start dbus-daemon: " + error.message();
    return false;
  }
  pid_ = pid;
  // The daemon prints its address once it listens.
  std::string address = read_line(out, address_timeout_ms);
  close(out);
  if (address.rfind("unix:", 0) != 0) {
    stop();
    why_ = "dbus-daemon did not print its address";
    return false;
  }
  address_ = std::move(address);
  return true;
}

void PrivateBus::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop(). It also keeps
  // -1 from kill(), where it would mean every process we may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

shellkit::GObjectPtr<GDBusConnection> PrivateBus::connect() const {
  // The new connection comes with a reference of its own, which adopt takes over without adding
  // another.
  return shellkit::GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
}

}  // namespace ormi::testing
