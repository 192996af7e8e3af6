// The engine's web-process sandbox (bubblewrap with a D-Bus proxy): whether
// this host can run it, and switching it on for a web context.
#pragma once

#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace shellkit {

// Whether the host can run the sandbox: the engine's bubblewrap and D-Bus
// proxy programs are there and a trivial bubblewrap run with the namespaces
// the engine asks for succeeds (one short child process). The run goes on
// while its starter does other work; wait() collects the answer. Nothing of it
// outlives the process: every start asks the host anew.
class SandboxProbe {
 public:
  // Starts the bubblewrap run (or notes at once why it cannot run).
  static SandboxProbe start();

  SandboxProbe(SandboxProbe&& other) noexcept;
  SandboxProbe& operator=(SandboxProbe&&) = delete;
  SandboxProbe(const SandboxProbe&) = delete;
  ~SandboxProbe();  // ends and reaps a run nobody waited for

  // Waits for the run to end (it takes a few milliseconds) and says whether it
  // worked; the error says why not. The same answer on every call.
  Status wait();

 private:
  SandboxProbe() = default;

  pid_t pid_ = -1;
  UniqueFd errors_fd_;  // the run's standard error
  std::optional<Status> answer_;
};

// Turns the sandbox on for `context` (before any web process starts), with
// each of `read_only_paths` visible inside it, if `probe` says the host can
// run it. Returns why it stayed off.
Status enable_web_sandbox(WebKitWebContext* context, const std::vector<std::filesystem::path>& read_only_paths,
                          SandboxProbe& probe);

}  // namespace shellkit
