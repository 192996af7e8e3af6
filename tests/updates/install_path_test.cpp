// Where the updater finds the file it replaces.
#include <gtest/gtest.h>

#include <filesystem>

#include "https_server.hpp"
#include "updates/update_check.hpp"

namespace ormi::updates {
namespace {

TEST(InstallPath, AnEmptyAppImageVariableCountsAsUnset) {
  std::error_code ec;
  // The fallback is the running test binary, read through the same /proc link, so the expectation
  // holds wherever the binary lies.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  struct Case {
    const char* value;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {nullptr, self},
      {"", self},
      {"/opt/apps/ORMI.AppImage", "/opt/apps/ORMI.AppImage"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("APPIMAGE", c.value);
    auto path = install_path();
    ASSERT_TRUE(path) << path.message();
    // A null value cannot be printed as a C string, hence the substitute text.
    EXPECT_EQ(*path, c.expected) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace ormi::updates
