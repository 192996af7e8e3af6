// A notification server on the session bus for page_bench.py: prints one line
// per Notify call as it arrives, "<wall clock µs>\t<summary>\t<body>", and
// "ready" once it owns its name. Ends on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "notifications/bus_fixture.hpp"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }
}  // namespace

int main() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) {
    std::fprintf(stderr, "ormi_bench_notify_server: DBUS_SESSION_BUS_ADDRESS is not set\n");
    return 1;
  }
  std::signal(SIGTERM, request_stop);
  std::signal(SIGINT, request_stop);
  ormi::testing::NotificationServer server(address);
  std::printf("ready\n");
  std::fflush(stdout);
  std::size_t written = 0;
  while (!stop_requested) {
    server.wait_for(written + 1, std::chrono::milliseconds(100));
    for (const auto& call : server.calls_since(written)) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(call.wall_at.time_since_epoch()).count();
      std::printf("%lld\t%s\t%s\n", static_cast<long long>(us), call.summary.c_str(), call.body.c_str());
      ++written;
    }
    std::fflush(stdout);
  }
  return 0;
}
