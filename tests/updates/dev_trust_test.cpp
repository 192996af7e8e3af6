// The development trust setting as the update client sees it: the build's
// throwaway certificate is trusted for the service host beside the system
// store, and for nothing else.
#include "config/dev_trust.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "https_server.hpp"
#include "ormi/build_settings.hpp"
#include "updates/http_client.hpp"

namespace ormi::updates {
namespace {

using nlohmann::json;
using testing::HttpsServer;
using testing::ScopedEnv;
using testing::TempDir;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DevTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!config::dev_trust()) GTEST_SKIP() << "this build carries no development certificate";
  }

  static HttpRequest request(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    r.timeout_ms = 20000;
    return r;
  }

  ScopedEnv https_proxy_{"https_proxy", nullptr};
  ScopedEnv https_proxy_upper_{"HTTPS_PROXY", nullptr};
  ScopedEnv all_proxy_{"all_proxy", nullptr};
  ScopedEnv all_proxy_upper_{"ALL_PROXY", nullptr};
};

TEST_F(DevTrust, IsTheBuildsCertificateForTheServiceHost) {
  auto trust = config::dev_trust();
  EXPECT_EQ(trust->host, "127.0.0.1");
  EXPECT_EQ(trust->pem, slurp(testing::trusted_cert()));
  EXPECT_FALSE(build::release);
}

TEST_F(DevTrust, CoversHttpsUrlsOfTheServiceHostOnly) {
  const struct {
    const char* url;
    bool covered;
  } cases[] = {
      {"https://127.0.0.1:47443/api/desktop/latest", true},
      {"https://127.0.0.1/", true},
      {"https://127.0.0.1:9/files/x.AppImage", true},
      {"http://127.0.0.1:47443/", false},
      {"https://localhost:47443/", false},
      {"https://127.0.0.2:47443/", false},
      {"https://user@127.0.0.1.example:47443/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(config::dev_trust_covers(c.url), c.covered) << c.url;
}

TEST_F(DevTrust, BundleIsTheSystemFileFollowedByTheCertificate) {
  TempDir dir;
  const auto system = dir.path() / "bundle.pem";
  std::ofstream(system, std::ios::binary) << "SYSTEM";
  const std::string pem(config::dev_trust()->pem);
  EXPECT_EQ(config::dev_trust_bundle("https://127.0.0.1:1/", system.string()), "SYSTEM\n" + pem);
  EXPECT_EQ(config::dev_trust_bundle("https://127.0.0.1:1/", (dir.path() / "missing.pem").string()), pem);
  EXPECT_EQ(config::dev_trust_bundle("https://localhost:1/", system.string()), "");
}

TEST_F(DevTrust, TheServiceHostIsTrustedWithTheSystemStore) {
  // No SSL_CERT_FILE: the system's bundle, which does not hold the build's certificate.
  ScopedEnv cert_file("SSL_CERT_FILE", nullptr);
  ScopedEnv cert_dir("SSL_CERT_DIR", nullptr);
  HttpsServer service(json{{"/", {{"body", "hi"}}}});
  auto r = get(request(service.url("/")));
  ASSERT_TRUE(r.has_value()) << r.message();
  EXPECT_EQ(r->body, "hi");

  // Another certificate on the same host is not trusted.
  HttpsServer stranger(json{{"/", {{"body", "hi"}}}}, HttpsServer::Certificate::untrusted);
  r = get(request(stranger.url("/")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(starts_with(r.message(), "SSL peer certificate or SSH remote key was not OK: SSL certificate problem"))
      << r.message();
}

TEST_F(DevTrust, TheConfiguredStoreStaysInEffectBesideIt) {
  // A store that trusts only the stranger's certificate: both servers pass,
  // so the development certificate is added to the store, not put in its place.
  ScopedEnv cert_file("SSL_CERT_FILE", (testing::tls_dir() / "untrusted-cert.pem").c_str());
  ScopedEnv cert_dir("SSL_CERT_DIR", "/nonexistent");
  HttpsServer stranger(json{{"/", {{"body", "stranger"}}}}, HttpsServer::Certificate::untrusted);
  HttpsServer service(json{{"/", {{"body", "service"}}}});
  for (auto* server : {&stranger, &service}) {
    auto r = get(request(server->url("/")));
    ASSERT_TRUE(r.has_value()) << r.message();
  }
}

TEST_F(DevTrust, OtherHostsAreNotCovered) {
  // localhost names the same server, and its certificate lists localhost, but
  // the development trust is for the service host alone.
  ScopedEnv cert_file("SSL_CERT_FILE", nullptr);
  HttpsServer service(json{{"/", {{"body", "hi"}}}});
  auto r = get(request("https://localhost:" + std::to_string(service.port()) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(starts_with(r.message(), "SSL peer certificate or SSH remote key was not OK: SSL certificate problem"))
      << r.message();
}

}  // namespace
}  // namespace ormi::updates
