// The access decision alone: CapabilityTable::decide on the shell's own record,
// for the calls a page makes most (granted) and for refusals, in ns per decision.
//
//   bin/ormi_bench_acl [Google Benchmark flags]
//
// After the usual table it prints one "RESULT bridge.acl_<case>_ns <ns>" line per case.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/record.hpp"
#include "ormi/build_settings.hpp"
#include "platform/assets.hpp"
#include "platform/context.hpp"

namespace {

struct Case {
  const char* name;
  const char* identifier;
  bool local;
  bool allowed;  // what the table must answer, checked before timing
};

// Remote calls come from the service's page in the main window; the local one from
// the built-in start page.
constexpr Case cases[] = {
    {"granted_remote", "plugin:app|version", false, true},
    {"granted_remote_event", "plugin:event|emit", false, true},
    {"refused_remote_known", "plugin:process|exit", false, false},
    {"refused_remote_unknown", "plugin:nope|x", false, false},
    {"granted_local", "plugin:app|name", true, true},
};

shellkit::Caller caller_for(bool local) {
  shellkit::Caller c;
  c.window_label = "main";
  c.webview_label = "main";
  c.local = local;
  c.url = local ? std::string(shellkit::asset_scheme) + "://localhost/index.html"
                : std::string(ormi::build::service_origin) + "/app";
  return c;
}

// The console table plus the per-case figures collected for the summary lines.
class Reporter : public benchmark::ConsoleReporter {
 public:
  explicit Reporter(bool color) : ConsoleReporter(color ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      ns_.emplace_back(r.run_name.function_name, r.GetAdjustedRealTime());
    }
  }
  const std::vector<std::pair<std::string, double>>& ns() const { return ns_; }

 private:
  std::vector<std::pair<std::string, double>> ns_;  // in the order run
};

}  // namespace

int main(int argc, char** argv) {
  auto record = ormi::config::build_record();
  if (!record) {
    std::fprintf(stderr, "acl bench: %s\n", record.message().c_str());
    return 1;
  }
  const ormi::config::CapabilityTable& table = record->table;
  for (const Case& c : cases) {
    shellkit::Caller caller = caller_for(c.local);
    if (table.decide(c.identifier, caller).allowed != c.allowed) {
      std::fprintf(stderr, "acl bench: %s from %s is not %s\n", c.identifier, caller.url.c_str(),
                   c.allowed ? "granted" : "refused");
      return 1;
    }
    benchmark::RegisterBenchmark(c.name, [&table, c](benchmark::State& state) {
      shellkit::Caller caller = caller_for(c.local);
      std::string_view id = c.identifier;
      for (auto _ : state) {
        auto decision = table.decide(id, caller);
        benchmark::DoNotOptimize(decision);
      }
    })->Unit(benchmark::kNanosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  Reporter reporter(::isatty(STDOUT_FILENO) == 1);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& [name, ns] : reporter.ns()) {
    std::printf("RESULT bridge.acl_%-26s %8.1f ns per decision  (goal well under 1000)\n", (name + "_ns").c_str(), ns);
  }
  return 0;
}
