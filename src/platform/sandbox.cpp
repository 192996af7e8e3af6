#include "platform/sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
    // Room falls to 0 once 300 bytes are kept, but reading goes on so that the child does not
    // block on a full pipe. With 200 bytes kept and 512 read, 100 are added.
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
  // posix_spawn, not fork: by now the process maps the toolkit and the web
  // engine, and copying its page tables for a fork costs several
  // milliseconds of the main thread's start-up; a spawned child shares the
  // memory until it runs bubblewrap. It gets /dev/null as its standard input
  // and output, the pipe as its standard error, default signal handling with
  // nothing blocked, and none of the process's other descriptors.
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    probe.answer_ = fail(std::string("bubblewrap cannot be started: ") + std::strerror(errno));
    return probe;
  }
  UniqueFd errors(pipe_fds[0]);
  UniqueFd errors_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errors_end.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, bwrap_program, &actions, &attributes, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    probe.answer_ = fail(std::string("bubblewrap cannot be started: ") + std::strerror(rc));
    return probe;
  }
  probe.pid_ = pid;
  probe.errors_fd_ = std::move(errors);
  return probe;
}

// Taking the pid leaves -1 behind, so the destructor of the moved-from probe does not kill the
// run.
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
  // Tests whether an answer is stored, not whether that answer is a success.
  if (answer_) return *answer_;
  // A probe moved from has no run of its own: waiting for "any child" here
  // would take another part of the process's child.
  if (pid_ <= 0) return fail("the sandbox probe has no run to wait for");
  // Reading to the end comes before reaping: a child blocked on a full pipe would not exit.
  std::string error_text = drain(errors_fd_.get());
  errors_fd_.reset();
  const int status = reap(pid_);
  // The system may reuse a reaped pid, so the destructor must not signal it.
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
    // Empty and relative paths are skipped without an error.
    if (!path.empty() && path.is_absolute()) webkit_web_context_add_path_to_sandbox(context, path.c_str(), TRUE);
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  return {};
}

}  // namespace shellkit
