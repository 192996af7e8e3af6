// What a restart starts, how a restarted process knows it is one, and the
// process-ancestry check the name handover relies on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/core/process_info.hpp"

namespace {

// A non-empty AppImage path wins whether or not the executable is known, so it is returned even
// with the failed lookup. Null and empty both fall back to the executable, and when that lookup
// failed too the result is an empty string, not an error.
TEST(RestartProgram, AnEmptyAppImageVariableCountsAsUnset) {
  const shellkit::Result<std::filesystem::path> exe = std::filesystem::path("/opt/ormi/bin/ormi-desktop");
  const shellkit::Result<std::filesystem::path> no_exe = shellkit::fail("no /proc");
  struct Case {
    const char* appimage;
    // Points at one of the two results above, so they must outlive the table.
    const shellkit::Result<std::filesystem::path>* executable;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, &exe, "/opt/ormi/bin/ormi-desktop"},
      {"", &exe, "/opt/ormi/bin/ormi-desktop"},
      {"/home/u/ORMI.AppImage", &exe, "/home/u/ORMI.AppImage"},
      {"/home/u/ORMI.AppImage", &no_exe, "/home/u/ORMI.AppImage"},
      {"", &no_exe, ""},
      {nullptr, &no_exe, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shellkit::restart_program(c.appimage, *c.executable), c.expected)
        << (c.appimage ? c.appimage : "(unset)");
  }
}

TEST(RestartMark, OnlyAPositiveProcessIdCounts) {
  const std::string name(shellkit::restart_mark_env);
  struct Case {
    const char* value;
    std::optional<long> expected;
  };
  // The whole value must be a number: a letter on either side rejects it, and the twenty-digit one
  // is too large for a 64-bit long.
  const Case cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},    {"0", std::nullopt},   {"-4", std::nullopt},
      {"12x", std::nullopt},   {"x12", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"4242", 4242L},
  };
  for (const auto& c : cases) {
    if (c.value) setenv(name.c_str(), c.value, 1);
    else unsetenv(name.c_str());
    EXPECT_EQ(shellkit::restarted_from(), c.expected) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole test process; without this, the last case's 4242 would
  // still be set for tests that run later.
  unsetenv(name.c_str());
}

TEST(DescendsFrom, FollowsTheChainOfParents) {
  EXPECT_TRUE(shellkit::descends_from(getpid(), getpid()));
  EXPECT_TRUE(shellkit::descends_from(getpid(), getppid()));
  EXPECT_TRUE(shellkit::descends_from(getpid(), 1));
  // Direction matters: a parent does not descend from its child.
  EXPECT_FALSE(shellkit::descends_from(getppid(), getpid()));
  EXPECT_FALSE(shellkit::descends_from(0, getpid()));
  // Linux process ids stay far below this number, so the chain has no process to start from.
  EXPECT_FALSE(shellkit::descends_from(999999999, 1));
}

}  // namespace
