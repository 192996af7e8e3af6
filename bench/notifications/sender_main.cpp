// Notification delivery on a private session bus: the shell's sender with one
// connection per notification and with one shared connection, against a bare
// `gdbus call` of Notify, in one run. Reports call-to-arrival latency (one
// notification at a time) and the throughput of a burst through the shell's
// worker pool, and the ratios.
//
// usage: ormi_bench_notify_sender [burst size] [latency samples]
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/notification_delivery.hpp"
#include "notifications/bus_fixture.hpp"
#include "platform/core/workers.hpp"

namespace {

using ormi::bridge::DesktopNotification;
using ormi::bridge::NotificationSender;
using ormi::testing::NotificationServer;
using Clock = std::chrono::steady_clock;

// Prints to standard error and exits with status 1. It never returns, so the code after a failed
// check can rely on the check having held.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ormi_bench_notify_sender: %s\n", what.c_str());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentile, for p from 0 to 1, on a copy because it sorts. With 200 samples, p =
// 0.95 gives 0.95 * 199 + 0.5 = 189.55, so index 189; p = 0.5 gives index 100, the upper of the
// two middle values. No samples gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(index, v.size() - 1)];
}

struct Latency {
  double median = 0;
  double p95 = 0;
};

Latency summarize(const std::vector<double>& samples) { return {percentile(samples, 0.5), percentile(samples, 0.95)}; }

// One notification at a time: from the start of the call to its arrival.
Latency sender_latency(NotificationSender& sender, NotificationServer& server, int samples) {
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    // Emptied before the clock starts, so that wait_for(1) and calls().front() below refer to this
    // notification and not to an earlier one.
    server.clear();
    auto start = Clock::now();
    if (!sender.send(DesktopNotification{"latency " + std::to_string(i), "body", {}, {}})) die("a send failed");
    if (!server.wait_for(1, std::chrono::seconds(10))) die("a notification did not arrive");
    // Takes the time stored with the call rather than the time wait_for returns, so the wake-up of
    // this thread is not counted.
    out.push_back(ms(server.calls().front().at - start));
  }
  return summarize(out);
}

// Runs one gdbus process to its end. True only if it could be started and exited with status 0.
bool gdbus_notify(int i) {
  std::string summary = "gdbus " + std::to_string(i);
  // The values after the method name follow the order of Notify's parameters. "--" ends the
  // options, so that "-1" (the server's own expiry time) is read as a value and not as an option.
  // The closing nullptr marks the end for g_spawn_sync.
  const char* argv[] = {"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                        "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.Notify",
                        "ormi-desktop", "0", "ormi-desktop", summary.c_str(), "body", "[]", "{}", "--", "-1",
                        nullptr};
  int status = 0;
  return g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                      nullptr, nullptr, &status, nullptr) &&
         g_spawn_check_wait_status(status, nullptr);
}

// Each sample includes starting a gdbus process, but not its exit: the time stops at the arrival,
// although gdbus_notify returns later.
Latency gdbus_latency(NotificationServer& server, int samples) {
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    server.clear();
    auto start = Clock::now();
    if (!gdbus_notify(i)) die("gdbus call failed");
    if (!server.wait_for(1, std::chrono::seconds(10))) die("a gdbus notification did not arrive");
    out.push_back(ms(server.calls().front().at - start));
  }
  return summarize(out);
}

// A burst handed to the worker pool at once, as the shell does: notifications per second.
double sender_throughput(std::shared_ptr<NotificationSender> sender, NotificationServer& server, int count) {
  server.clear();
  shellkit::Workers workers;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // The task holds its own reference to the sender. The result of send is dropped here; a lost
    // notification shows up as wait_for below running out of time.
    workers.spawn([sender, i] { (void)sender->send(DesktopNotification{"burst " + std::to_string(i), "b", {}, {}}); });
  }
  if (!server.wait_for(static_cast<std::size_t>(count), std::chrono::seconds(120))) die("the burst did not arrive");
  // Counts from before the first task is queued to the last arrival: 1000 notifications in 500 ms
  // give 1000 / 0.5 = 2000 per second.
  return count / (ms(server.calls().back().at - start) / 1000.0);
}

// The calls run one after another, each waiting for its process to end, so unlike
// sender_throughput this rate has no worker pool behind it.
double gdbus_throughput(NotificationServer& server, int count) {
  server.clear();
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!gdbus_notify(i)) die("gdbus call failed");
  }
  if (!server.wait_for(static_cast<std::size_t>(count), std::chrono::seconds(120))) die("gdbus calls missing");
  return count / (ms(server.calls().back().at - start) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number; raising it to 1 keeps front() and back() from
  // being used on an empty list.
  const int burst = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  // A quarter of the samples, since each one starts a process: 200 becomes 50, and 3 becomes 1
  // rather than 0.
  const int gdbus_samples = std::max(1, samples / 4);

  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/ormi-bench-notify-XXXXXX";
  if (!mkdtemp(dir_template)) die("cannot make a scratch directory");
  const std::filesystem::path dir = dir_template;
  int status = 0;
  {
    // Declared first in this block, so it is destroyed last, after the senders and the server, and
    // still before remove_all deletes its directory.
    ormi::testing::PrivateBus bus((dir / "bus").string());
    // Before any thread starts: the sender and gdbus find the bus here.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    NotificationServer server(bus.address());

    NotificationSender::Options per{NotificationSender::Connections::per_notification, std::chrono::seconds(25)};
    NotificationSender::Options shared{NotificationSender::Connections::shared, std::chrono::seconds(25)};
    auto per_sender = std::make_shared<NotificationSender>("ormi-desktop", per);
    auto shared_sender = std::make_shared<NotificationSender>("ormi-desktop", shared);
    // Warm up: the shared connection opens here, not in the first sample.
    (void)per_sender->send({"warm", "", {}, {}});
    (void)shared_sender->send({"warm", "", {}, {}});

    // The measurements share one server and each begins by clearing its calls, so they must run in
    // turn, never side by side.
    Latency per_latency = sender_latency(*per_sender, server, samples);
    Latency shared_latency = sender_latency(*shared_sender, server, samples);
    Latency gdbus = gdbus_latency(server, gdbus_samples);
    double per_rate = sender_throughput(per_sender, server, burst);
    double shared_rate = sender_throughput(shared_sender, server, burst);
    double gdbus_rate = gdbus_throughput(server, burst);

    std::printf("notification delivery on a private bus (%d latency samples, bursts of %d)\n", samples, burst);
    std::printf("%-28s %12s %10s %14s\n", "", "median ms", "p95 ms", "burst notes/s");
    std::printf("%-28s %12.3f %10.3f %14.0f\n", "sender, per notification", per_latency.median, per_latency.p95,
                per_rate);
    std::printf("%-28s %12.3f %10.3f %14.0f\n", "sender, shared connection", shared_latency.median,
                shared_latency.p95, shared_rate);
    std::printf("%-28s %12.3f %10.3f %14.0f\n", "gdbus call (reference)", gdbus.median, gdbus.p95, gdbus_rate);
    // Below 1 means faster than gdbus: 0.5 ms against 10 ms prints 0.050.
    std::printf("latency vs gdbus: per notification %.3f, shared %.3f (lower is better)\n",
                per_latency.median / gdbus.median, shared_latency.median / gdbus.median);
    std::printf("throughput vs gdbus: per notification %.1fx, shared %.1fx\n", per_rate / gdbus_rate,
                shared_rate / gdbus_rate);
    // The latency ratio has the per-notification figure on top, so in both ratios a value above 1
    // favours the shared connection: 2 ms against 0.5 ms prints 4.00x.
    std::printf("shared vs per notification: latency %.2fx lower, throughput %.2fx higher\n",
                per_latency.median / shared_latency.median, shared_rate / per_rate);
  }
  std::filesystem::remove_all(dir);
  return status;
}
