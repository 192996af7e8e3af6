#include "lib/main_loop_probe.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>

#include "ormi/build_settings.hpp"

namespace ormi::lib {
namespace {

constexpr guint tick_ms = 2;
constexpr gint64 reported_gap_us = 10000;

struct Probe {
  std::FILE* log;
  gint64 last;
};

gboolean tick(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  const gint64 now = g_get_monotonic_time();
  if (now - probe->last > reported_gap_us) {
    std::fprintf(probe->log, "%lld %lld\n", static_cast<long long>(now), static_cast<long long>(now - probe->last));
    std::fflush(probe->log);
  }
  probe->last = now;
  return G_SOURCE_CONTINUE;
}

}  // namespace

void start_main_loop_probe() {
  if constexpr (build::test_hooks) {
    const char* path = std::getenv("ORMI_TEST_MAIN_LOOP_LOG");
    if (!path || !*path) return;
    std::FILE* log = std::fopen(path, "a");
    if (!log) return;
    // Lives as long as the process: the probe never stops.
    // At the priority the toolkit draws at: a stall seen here is one the
    // windows would show.
    g_timeout_add_full(G_PRIORITY_HIGH_IDLE + 20, tick_ms, tick, new Probe{log, g_get_monotonic_time()}, nullptr);
  }
}

}  // namespace ormi::lib
