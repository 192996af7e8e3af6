// The shell's decisions on pages' downloads and the texts that report them.
#include <gtest/gtest.h>

#include <string>

#include "ormi/build_settings.hpp"
#include "shell/page_policy.hpp"

namespace ormi::shell {
namespace {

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
    // Only the address and the local flag are set; the caller's other fields keep their defaults,
    // so the decision is tested on these two alone.
    shellkit::Caller caller;
    caller.url = c.url;
    caller.local = c.local;
    EXPECT_EQ(download_allowed(caller), c.allowed) << c.url;
  }
}

TEST(PagePolicy, TopDocumentsComeFromTheServicesOwnSiteOrASignInOrigin) {
  // The default list has to know co.uk as a public suffix, or the country domain's rows would come
  // out wrong.
  const config::PublicSuffixList suffixes;
  const TopDocumentOrigins on_a_domain{"https://console.solvar.dev", {"https://id.example.com"}};
  // The site here is fleet.co.uk, one label below the public suffix. Taking the last two labels
  // instead would give co.uk and let other.co.uk in.
  const TopDocumentOrigins on_a_country_domain{"https://app.fleet.co.uk", {}};
  const TopDocumentOrigins on_an_address{"https://127.0.0.1:47443", {"https://127.0.0.1:47444"}};
  // A port in the service's origin holds for its whole site: login.solvar.dev passes at 8443 and
  // is refused at the default port.
  const TopDocumentOrigins on_a_port{"https://console.solvar.dev:8443", {}};
  struct Case {
    // A reference, so the four origin sets above must outlive the table.
    const TopDocumentOrigins& origins;
    std::string url;
    bool allowed;
  } cases[] = {
      {on_a_domain, "https://console.solvar.dev/app", true},
      {on_a_domain, "https://login.solvar.dev/sign-in", true},          // the service's own site
      {on_a_domain, "https://solvar.dev/", true},
      {on_a_domain, "https://a.b.solvar.dev/", true},
      {on_a_domain, "https://LOGIN.Solvar.dev./x", false},              // a trailing dot is another host
      {on_a_domain, "https://evilsolvar.dev/", false},
      {on_a_domain, "https://solvar.dev.evil.com/", false},
      {on_a_domain, "http://login.solvar.dev/", false},                 // another scheme
      {on_a_domain, "https://login.solvar.dev:444/", false},            // another port
      {on_a_domain, "https://id.example.com/authorize?x=1", true},     // a sign-in origin
      {on_a_domain, "https://www.id.example.com/", false},              // its site is not the service's
      {on_a_domain, "https://dev/", false},
      {on_a_country_domain, "https://login.fleet.co.uk/", true},
      {on_a_country_domain, "https://other.co.uk/", false},             // a public suffix is nobody's site
      {on_an_address, "https://127.0.0.1:47443/app", true},
      {on_an_address, "https://127.0.0.1:47444/authorize", true},
      {on_an_address, "https://127.0.0.1:47445/", false},               // an address is its own origin only
      {on_an_address, "https://0.1/", false},
      {on_a_port, "https://login.solvar.dev:8443/", true},
      {on_a_port, "https://login.solvar.dev/", false},
      {on_a_domain, "data:text/html,x", false},
      {on_a_domain, "not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(top_document_allowed(suffixes, c.origins, c.url), c.allowed) << c.origins.service_origin << " " << c.url;
  }
  // The build's own: its service origin and its sign-in origins.
  auto rule = top_navigation_rule();
  EXPECT_TRUE(rule(std::string(build::service_origin) + "/app"));
  // A build without sign-in origins runs this loop zero times; the service's own origin above is
  // checked in either case.
  for (const auto& signin : built_top_document_origins().signin_origins) EXPECT_TRUE(rule(signin + "/")) << signin;
  EXPECT_FALSE(rule("https://phish.example/sign-in"));
}

TEST(PagePolicy, DownloadNotices) {
  shellkit::DownloadOutcome saved{true, "report (1).csv", "/home/u/Downloads/report (1).csv", "", 1};
  EXPECT_EQ(download_notice(saved).summary, "Downloaded report (1).csv");
  EXPECT_EQ(download_notice(saved).body, "/home/u/Downloads/report (1).csv");
  shellkit::DownloadOutcome failed{false, "big.bin", "", "its page is gone", 1};
  EXPECT_EQ(download_notice(failed).summary, "Download failed");
  // A failure's body joins the file's name and the reason with a colon; with no name, as in the
  // last case, "The download" takes its place.
  EXPECT_EQ(download_notice(failed).body, "big.bin: its page is gone");
  shellkit::DownloadOutcome unnamed{false, "", "", "refused", 1};
  EXPECT_EQ(download_notice(unnamed).body, "The download: refused");
}

}  // namespace
}  // namespace ormi::shell
