// The access decision alone: CapabilityTable::decide on the shell's own record,
// for the calls a page makes most (granted) and for refusals, in ns per decision.
//
//   bin/ormi_bench_acl [Google Benchmark flags]
//
// After the usual table it prints one "RESULT bridge.acl_<case>_ns <ns>" line per case,
// and one for origin_of alone, which every decision for a remote page includes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/origin.hpp"
#include "config/record.hpp"
#include "lib/plugins.hpp"
#include "ormi/build_settings.hpp"
#include "platform/core/assets.hpp"
#include "platform/core/context.hpp"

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
    {"refused_remote_local_only", "plugin:app|name", false, false},
    {"refused_remote_ungranted", "plugin:process|exit", false, false},
    {"refused_remote_unknown", "plugin:nope|x", false, false},
    {"granted_local", "plugin:app|name", true, true},
};

shellkit::Caller caller_for(bool local) {
  shellkit::Caller c;
  c.window_label = "main";
  c.webview_label = "main";
  c.local = local;
  c.url = local ? std::string(shellkit::asset_scheme) + "://local/index.html"
                : std::string(ormi::build::service_origin) + "/app";
  // As the bridge hands it over for a page's call: its frame's current document.
  c.origin = local ? std::string(shellkit::asset_origin) : std::string(ormi::build::service_origin);
  c.document_active = true;
  c.webview_id = c.frame_id = c.document_id = 1;
  return c;
}

// The console table plus the per-case figures collected for the summary lines.
class Reporter : public benchmark::ConsoleReporter {
 public:
  explicit Reporter(bool color) : ConsoleReporter(color ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the case; without, the single run.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      const std::string& name = r.run_name.function_name;
      auto it = std::find_if(ns_.begin(), ns_.end(), [&](const auto& e) { return e.first == name; });
      if (it == ns_.end()) ns_.emplace_back(name, r.GetAdjustedRealTime());
      else if (median) it->second = r.GetAdjustedRealTime();
    }
  }
  const std::vector<std::pair<std::string, double>>& ns() const { return ns_; }

 private:
  std::vector<std::pair<std::string, double>> ns_;  // in the order run
};

}  // namespace

int main(int argc, char** argv) {
  auto record = ormi::lib::shell_record();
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
  // Warm caches and the clock before the first case is timed.
  {
    shellkit::Caller remote = caller_for(false);
    std::size_t allowed = 0;
    for (int i = 0; i < 500000; ++i) allowed += table.decide(cases[i % std::size(cases)].identifier, remote).allowed;
    benchmark::DoNotOptimize(allowed);
  }
  // A remote decision works out the calling page's origin from its URL; timed alone
  // it shows how much of such a decision that is.
  benchmark::RegisterBenchmark("origin_of_page_url", [](benchmark::State& state) {
    const std::string url = caller_for(false).url;
    for (auto _ : state) {
      auto origin = ormi::config::origin_of(url);
      benchmark::DoNotOptimize(origin);
    }
  })->Unit(benchmark::kNanosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  Reporter reporter(::isatty(STDOUT_FILENO) == 1);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& [name, ns] : reporter.ns()) {
    if (name == "origin_of_page_url") {
      std::printf("RESULT bridge.acl_%-30s %8.1f ns per call (part of every remote decision)\n",
                  (name + "_ns").c_str(), ns);
    } else {
      std::printf("RESULT bridge.acl_%-30s %8.1f ns per decision  (goal well under 1000)\n", (name + "_ns").c_str(),
                  ns);
    }
  }
  return 0;
}
