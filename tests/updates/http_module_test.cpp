// The HTTP module (and with it libcurl) is loaded on the update client's first
// request, and a module that cannot be loaded makes the request fail with an
// error, not the process.
#include "updates/http_module.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "updates/http_client.hpp"

namespace ormi::updates {
namespace {

// Whether a libcurl is mapped into this process.
bool libcurl_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libcurl") != std::string::npos) return true;
  }
  return false;
}

TEST(HttpModule, TheBuildsModuleServes) {
  auto s = http_module::check(http_module::path());
  EXPECT_TRUE(s) << s.message();
}

TEST(HttpModule, SaysWhyAModuleDoesNotServe) {
  struct Case {
    std::filesystem::path file;
    std::string error;
  };
  const std::filesystem::path missing = std::filesystem::path(::testing::TempDir()) / "libormi-no-such-module.so";
  for (const Case& c : {Case{missing, "cannot load " + missing.string() + ": "},
                        Case{"libc.so.6", "ormi_http_transport is missing from libc.so.6"}}) {
    auto s = http_module::check(c.file);
    ASSERT_FALSE(s) << c.file;
    EXPECT_EQ(s.message().rfind(c.error, 0), 0u) << s.message();
  }
}

// Runs in a child started with LD_LIBRARY_PATH naming a folder whose
// libcurl.so.4 is not a library: the module cannot be loaded, and the
// request fails with the client's error.
TEST(HttpModule, ARequestFailsCleanlyWithoutLibcurl) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "ormi-http-module-test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "libcurl.so.4").put('\n');
  setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HttpRequest request;
        request.url = "https://127.0.0.1:9/";
        auto r = get(request);
        std::fprintf(stderr, "%s\n", r ? "answered" : r.message().c_str());
        std::exit(!r && !http_module::check(http_module::path()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "failed to initialize the HTTP client");
  unsetenv("LD_LIBRARY_PATH");
}

TEST(HttpModule, NeitherItNorLibcurlIsLoadedBeforeTheFirstRequest) {
  EXPECT_FALSE(http_module::loaded());
  EXPECT_FALSE(libcurl_mapped());
  HttpRequest request;
  request.url = "https://127.0.0.1:9/";
  request.timeout_ms = 2000;
  EXPECT_FALSE(get(request));  // nothing listens on the discard port
  EXPECT_TRUE(http_module::loaded());
  EXPECT_TRUE(libcurl_mapped());
}

}  // namespace
}  // namespace ormi::updates
