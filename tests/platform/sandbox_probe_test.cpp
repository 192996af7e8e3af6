// The sandbox's probe runs beside other start-up work: it answers as a probe
// waited for at once does, the same each time, and leaves no child behind.
#include "platform/sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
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

}  // namespace
}  // namespace shellkit
