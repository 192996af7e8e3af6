// The engine's web-process sandbox (bubblewrap with a D-Bus proxy): whether
// this host can run it, and switching it on for a web context.
#pragma once

#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"

namespace shellkit {

// Whether the host can run the sandbox: the engine's bubblewrap and D-Bus
// proxy programs are there and a trivial bubblewrap run with the namespaces
// the engine asks for, over the system's program folders, succeeds (one short
// child process). The run goes on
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

// The engine gives sandboxed web processes read-write access to the folder of
// GStreamer's plugin registry: the one GST_REGISTRY names, else the user's
// whole cache folder (every other program's caches, and the application's own
// HTTP cache). Unless the environment names a registry already, this puts the
// web processes' registry into a folder of its own inside `own_cache_dir` (the
// application's cache folder), so that folder is all of the user's caches they
// see. It changes the process's environment: call it before any thread starts.
void confine_web_process_caches(const std::filesystem::path& own_cache_dir);

// The folder, below the application's cache folder, of the web processes'
// GStreamer registry. Programs the application starts do not inherit a
// GST_REGISTRY that names a registry in it.
inline constexpr std::string_view web_process_registry_folder = "web-process-gstreamer";

// Turns the sandbox on for `context` (before any web process starts), with
// each of `read_only_paths` visible inside it, if `probe` says the host can
// run it. Returns why it stayed off.
Status enable_web_sandbox(WebKitWebContext* context, const std::vector<std::filesystem::path>& read_only_paths,
                          SandboxProbe& probe);

}  // namespace shellkit
