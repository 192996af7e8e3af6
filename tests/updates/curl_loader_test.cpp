// libcurl is loaded on the update client's first call, and a libcurl that
// cannot be loaded makes the request fail with an error, not the process.
#include "updates/curl_loader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "updates/http_client.hpp"

namespace ormi::updates {
namespace {

TEST(CurlLoader, TheSystemLibraryHasEveryEntry) {
  auto s = curl_loader::check_library(curl_loader::library_name);
  EXPECT_TRUE(s) << s.message();
}

TEST(CurlLoader, SaysWhyALibraryDoesNotServe) {
  struct Case {
    const char* name;
    const char* error;
  };
  for (const Case& c : {Case{"libormi-no-such-library.so.4", "cannot load libormi-no-such-library.so.4: "},
                        Case{"libc.so.6", "curl_global_init is missing from libcurl"}}) {
    auto s = curl_loader::check_library(c.name);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.message().rfind(c.error, 0), 0u) << s.message();
  }
}

// Runs in a child started with LD_LIBRARY_PATH naming a folder whose
// libcurl.so.4 is not a library: the request fails with the client's error.
TEST(CurlLoader, ARequestFailsCleanlyWithoutTheLibrary) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "ormi-curl-loader-test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / curl_loader::library_name).put('\n');
  setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HttpRequest request;
        request.url = "https://127.0.0.1:9/";
        auto r = get(request);
        std::fprintf(stderr, "%s\n", r ? "answered" : r.message().c_str());
        std::exit(!r && !curl_loader::check_library(curl_loader::library_name) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "failed to initialize the HTTP client");
  unsetenv("LD_LIBRARY_PATH");
}

TEST(CurlLoader, NotLoadedBeforeTheFirstRequest) {
  EXPECT_FALSE(curl_loader::loaded());
  HttpRequest request;
  request.url = "https://127.0.0.1:9/";
  request.timeout_ms = 2000;
  EXPECT_FALSE(get(request));  // nothing listens on the discard port
  EXPECT_TRUE(curl_loader::loaded());
}

}  // namespace
}  // namespace ormi::updates
