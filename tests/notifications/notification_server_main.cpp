// The tests' notification server as a process on the session bus, for the
// end-to-end harness (tests/e2e/harness/desktop.py):
//
//   ormi_test_notification_server LOG [--silent]
//
// Appends each Notify call to LOG as one JSON object per line (id, sender,
// app_name, replaces_id, app_icon, summary, body, actions, hints,
// expire_timeout) before answering it; with --silent it never answers.
// Prints "ready" once it owns its name, and ends on SIGTERM, SIGINT or SIGHUP.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "notifications/bus_fixture.hpp"

namespace {

using ormi::testing::NotificationServer;

void append_line(int fd, const NotificationServer::Call& call) {
  const nlohmann::json record{{"id", call.id},           {"sender", call.sender},           {"app_name", call.app_name},
                              {"replaces_id", call.replaces_id}, {"app_icon", call.app_icon}, {"summary", call.summary},
                              {"body", call.body},       {"actions", call.actions},         {"hints", call.hint_values},
                              {"expire_timeout", call.expire_timeout}};
  // One write per line, so a reader never sees half a record.
  const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "ormi_test_notification_server: cannot write the log: %s\n", std::strerror(errno));
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool silent = argc == 3 && std::string_view(argv[2]) == "--silent";
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if ((argc != 2 && !silent) || !address) {
    std::fprintf(stderr, "usage: DBUS_SESSION_BUS_ADDRESS=... %s LOG [--silent]\n", argv[0]);
    return 2;
  }
  const int log = ::open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log < 0) {
    std::fprintf(stderr, "ormi_test_notification_server: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // The server's thread inherits the blocked signals; this thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    NotificationServer server(address, !silent, [log](const NotificationServer::Call& call) { append_line(log, call); });
    std::printf("ready\n");
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ormi_test_notification_server: %s\n", e.what());
    return 1;
  }
  ::close(log);
  return 0;
}
