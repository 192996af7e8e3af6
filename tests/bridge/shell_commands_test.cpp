#include <gtest/gtest.h>

#include "bridge/shell_commands.hpp"

namespace {

struct Case {
  const char* url;
  bool allowed;
};

TEST(OpenInBrowser, OriginPrefixIsByteForByte) {
  const std::string service = "https://console.solvar.dev";
  const std::string staging = "https://staging.console.solvar.dev";
  const std::vector<Case> cases = {
      {"https://console.solvar.dev/", true},
      {"https://console.solvar.dev/docs?x=1", true},
      {"https://staging.console.solvar.dev/a", true},
      {"https://console.solvar.dev", false},
      {"https://console.solvar.dev:443/", false},
      {"https://console.solvar.dev.evil.test/", false},
      {"HTTPS://console.solvar.dev/", false},
      {"https://Console.solvar.dev/", false},
      {"http://console.solvar.dev/", false},
      {"https://console.solvar.devx/", false},
      {"", false},
      {" https://console.solvar.dev/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ormi::bridge::url_under_allowed_origin(c.url, service, staging), c.allowed) << c.url;
  }
}

}  // namespace
