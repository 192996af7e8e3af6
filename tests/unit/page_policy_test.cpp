// The shell's decisions on pages' downloads and the texts that report them.
#include <gtest/gtest.h>

#include <string>

#include "ormi/build_settings.hpp"
#include "shell/page_policy.hpp"

namespace ormi::shell {
namespace {

// For remote pages the whole origin counts: a different port or the plain http scheme is refused,
// as is a URL that has no origin or cannot be parsed.
TEST(PagePolicy, OnlyTheServiceAndLocalContentMayDownload) {
  const std::string service(build::service_origin);
  struct Case {
    std::string url;
    bool local;
    bool allowed;
  } cases[] = {
      {service + "/app", false, true},
      {service + "/files/report?x=1", false, true},
      {"appshell://localhost/index.html", true, true},
      {"https://127.0.0.1:1/app", false, false},
      {"http://" + service.substr(service.find("://") + 3) + "/app", false, false},
      {"data:text/plain,hello", false, false},
      {"about:blank", false, false},
      {"", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    // Only the address and the local flag are set, and the flag comes straight from the row rather
    // than being worked out from the URL.
    shellkit::Caller caller;
    caller.url = c.url;
    caller.local = c.local;
    EXPECT_EQ(download_allowed(caller), c.allowed) << c.url;
  }
}

// A saved file puts its name in the summary and its path in the body; a failure has a fixed
// summary and gives name and reason in the body.
TEST(PagePolicy, DownloadNotices) {
  shellkit::DownloadOutcome saved{true, "report (1).csv", "/home/u/Downloads/report (1).csv", "", 1};
  EXPECT_EQ(download_notice(saved).summary, "Downloaded report (1).csv");
  EXPECT_EQ(download_notice(saved).body, "/home/u/Downloads/report (1).csv");
  shellkit::DownloadOutcome failed{false, "big.bin", "", "its page is gone", 1};
  EXPECT_EQ(download_notice(failed).summary, "Download failed");
  EXPECT_EQ(download_notice(failed).body, "big.bin: its page is gone");
  // Without a file name, "The download" takes its place, so the text does not open with a bare
  // colon.
  shellkit::DownloadOutcome unnamed{false, "", "", "refused", 1};
  EXPECT_EQ(download_notice(unnamed).body, "The download: refused");
}

}  // namespace
}  // namespace ormi::shell
