// The sandbox's probe runs beside other start-up work: it answers as a probe
// waited for at once does, the same each time, and leaves no child behind.
#include "platform/sandbox.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace shellkit {
namespace {

bool no_children_left() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(SandboxProbe, AnswersAsTheProbeWaitedForAtOnceAndTheSameEveryTime) {
  const Status direct = SandboxProbe::start().wait();
  SandboxProbe probe = SandboxProbe::start();
  const Status first = probe.wait();
  const Status again = probe.wait();
  EXPECT_EQ(static_cast<bool>(first), static_cast<bool>(direct)) << (first ? direct.message() : first.message());
  EXPECT_EQ(static_cast<bool>(again), static_cast<bool>(first));
  if (!first) {
    EXPECT_EQ(again.message(), first.message());
  }
  EXPECT_TRUE(no_children_left());
}

TEST(SandboxProbe, NoChildOutlivesAProbeNobodyWaitedFor) {
  {
    SandboxProbe moved = SandboxProbe::start();
    SandboxProbe probe(std::move(moved));
  }
  EXPECT_TRUE(no_children_left());
}

TEST(SandboxProbe, AProbeMovedFromLeavesOtherChildrenAlone) {
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) _exit(0);
  SandboxProbe moved = SandboxProbe::start();
  SandboxProbe probe(std::move(moved));
  (void)moved.wait();  // NOLINT(bugprone-use-after-move): what is left after a move
  (void)probe.wait();
  int status = -1;
  EXPECT_EQ(waitpid(other, &status, 0), other) << "the other child was reaped by the probe";
  EXPECT_TRUE(no_children_left());
}

// Mounts come and go on a desktop (a stick unplugged, another program's
// scratch mount in /tmp): one that goes while the probe runs does not make the
// host look unable to run the sandbox. Run in a mount namespace of its own, so
// the churn stays out of every other process's view.
TEST(SandboxProbe, AMountThatComesAndGoesElsewhereLeavesTheAnswerAlone) {
  if (!SandboxProbe::start().wait()) GTEST_SKIP() << "no sandbox on this host";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Private from the host, then shared again inside: the probe's copy of
    // the tree follows this namespace's changes as it would the host's.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) != 0)
      _exit(77);
    std::string dir = "/tmp/ormi-probe-XXXXXX";
    if (!mkdtemp(dir.data())) _exit(77);
    std::atomic<bool> done{false};
    std::atomic<int> mounted{0};
    std::thread churn([&] {
      for (int i = 0; !done; ++i) {
        const std::string at = dir + "/" + std::to_string(i % 8);
        if (mkdir(at.c_str(), 0700) != 0) continue;
        if (mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16k") == 0) {
          ++mounted;
          umount2(at.c_str(), MNT_DETACH);
        }
        rmdir(at.c_str());
      }
    });
    int failures = 0;
    for (int i = 0; i < 60; ++i) failures += SandboxProbe::start().wait() ? 0 : 1;
    done = true;
    churn.join();
    rmdir(dir.c_str());
    _exit(mounted == 0 ? 77 : std::min(failures, 50));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mounts may be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "probes that found no sandbox while a mount came and went";
}

}  // namespace
}  // namespace shellkit
