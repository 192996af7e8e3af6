#include "platform/sandbox.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/gobject.hpp"

namespace shellkit {
namespace {

// The programs the engine runs, at the paths it was built with.
constexpr const char* bwrap_program = "/usr/bin/bwrap";
constexpr const char* dbus_proxy_program = "/usr/bin/xdg-dbus-proxy";
// What is kept of the run's standard error for the message.
constexpr std::size_t kept_error_bytes = 300;

// Reads `fd` to its end, keeping the first `kept_error_bytes`.
std::string drain(int fd) {
  std::string kept;
  char buffer[512];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t room = kept_error_bytes - std::min(kept.size(), kept_error_bytes);
    kept.append(buffer, std::min(static_cast<std::size_t>(n), room));
  }
  return kept;
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

SandboxProbe SandboxProbe::start() {
  SandboxProbe probe;
  for (const char* program : {bwrap_program, dbus_proxy_program}) {
    if (access(program, X_OK) != 0) {
      probe.answer_ = fail(std::string(program) + " is not installed");
      return probe;
    }
  }
  // Only the system's program folders, as the engine's own sandbox binds
  // them: the whole tree would take in every mount of the moment (a stick, a
  // scratch mount in /tmp), and one that goes while bubblewrap remounts it
  // read-only fails the run on a host that runs the sandbox well.
  const char* argv[] = {bwrap_program,
                        "--ro-bind", "/usr", "/usr",
                        "--ro-bind-try", "/bin", "/bin",
                        "--ro-bind-try", "/sbin", "/sbin",
                        "--ro-bind-try", "/lib", "/lib",
                        "--ro-bind-try", "/lib64", "/lib64",
                        "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net", "--die-with-parent",
                        "--dev", "/dev", "--proc", "/proc", "true", nullptr};
  GErrorSlot err;
  GPid pid = 0;
  gint errors = -1;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                         G_SPAWN_CLOEXEC_PIPES),
                                nullptr, nullptr, &pid, nullptr, nullptr, &errors, err.out())) {
    probe.answer_ = fail("bubblewrap cannot be started: " + err.message());
    return probe;
  }
  probe.pid_ = pid;
  probe.errors_fd_.reset(errors);
  return probe;
}

SandboxProbe::SandboxProbe(SandboxProbe&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), errors_fd_(std::move(other.errors_fd_)), answer_(std::move(other.answer_)) {}

SandboxProbe::~SandboxProbe() {
  errors_fd_.reset();
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    reap(pid_);
  }
}

Status SandboxProbe::wait() {
  if (answer_) return *answer_;
  // A probe moved from has no run of its own: waiting for "any child" here
  // would take another part of the process's child.
  if (pid_ <= 0) return fail("the sandbox probe has no run to wait for");
  std::string error_text = drain(errors_fd_.get());
  errors_fd_.reset();
  const int status = reap(pid_);
  pid_ = -1;
  GErrorSlot exit_error;
  if (g_spawn_check_wait_status(status, exit_error.out())) {
    answer_ = Status{};
  } else {
    while (!error_text.empty() && (error_text.back() == '\n' || error_text.back() == '\r')) error_text.pop_back();
    answer_ = fail("bubblewrap cannot create the sandbox here: " +
                   (error_text.empty() ? exit_error.message() : error_text));
  }
  return *answer_;
}

void confine_web_process_caches(const std::filesystem::path& own_cache_dir) {
  if (g_getenv("GST_REGISTRY") || own_cache_dir.empty() || !own_cache_dir.is_absolute()) return;
  const std::filesystem::path folder = own_cache_dir / web_process_registry_folder;
  // The engine binds the folder only when it exists.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return;
  g_setenv("GST_REGISTRY", (folder / "registry.bin").c_str(), TRUE);
}

Status enable_web_sandbox(WebKitWebContext* context, const std::vector<std::filesystem::path>& read_only_paths,
                          SandboxProbe& probe) {
  if (auto answer = probe.wait(); !answer) return answer;
  for (const auto& path : read_only_paths) {
    if (!path.empty() && path.is_absolute()) webkit_web_context_add_path_to_sandbox(context, path.c_str(), TRUE);
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  return {};
}

}  // namespace shellkit
