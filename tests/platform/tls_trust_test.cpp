// Which server certificates the web views' extra trust accepts: those that a
// trusted certificate signed for its own host, each once.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/gobject.hpp"
#include "platform/tls_trust.hpp"

namespace {

using shellkit::GObjectPtr;

std::string tls_file(const std::string& name) { return std::string(ORMI_TEST_TLS_DIR) + "/" + name; }

// A file that cannot be opened gives an empty string and reports nothing here.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

GObjectPtr<GTlsCertificate> certificate(const std::string& name) {
  // The file constructor returns a new reference, which adopt takes over without adding another.
  // The null error argument drops the reason, so the failure message names the file alone.
  auto c = GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(tls_file(name).c_str(), nullptr));
  EXPECT_TRUE(c) << name;
  return c;
}

// The fixture certificate is an authority as well as a server certificate.
shellkit::TlsTrust authority_for(const std::string& host) {
  return shellkit::TlsTrust(nullptr, {{read(tls_file("cert.pem")), host}});
}

TEST(TlsTrust, AcceptsWhatTheAuthoritySignedForItsHost) {
  struct Case {
    const char* what;
    const char* peer;
    const char* host;  // the trusted certificate's host
    const char* uri;
    bool accepted;
  };
  const Case cases[] = {
      {"signed for this host", "signed-cert.pem", "127.0.0.1", "https://127.0.0.1:47443/app", true},
      {"any port of the host", "signed-cert.pem", "127.0.0.1", "https://127.0.0.1/x", true},
      {"the authority itself", "cert.pem", "127.0.0.1", "https://127.0.0.1:47443/", true},
      {"signed for another name", "signed-other-cert.pem", "127.0.0.1", "https://127.0.0.1:47443/app", false},
      {"signed by someone else", "untrusted-cert.pem", "127.0.0.1", "https://127.0.0.1:47443/app", false},
      {"a host the trust is not for", "signed-cert.pem", "127.0.0.1", "https://localhost:47443/app", false},
      {"the trust is for another host", "signed-cert.pem", "localhost", "https://127.0.0.1:47443/app", false},
      {"not https", "signed-cert.pem", "127.0.0.1", "http://127.0.0.1:47443/app", false},
      {"no address", "signed-cert.pem", "127.0.0.1", "", false},
  };
  for (const auto& c : cases) {
    // Each row needs a trust of its own, since an acceptance uses the certificate up: the first
    // two rows both present signed-cert.pem and both expect true.
    auto trust = authority_for(c.host);
    EXPECT_TRUE(trust.active());
    EXPECT_EQ(trust.accept(c.uri, certificate(c.peer).get()), c.accepted) << c.what;
  }
}

TEST(TlsTrust, EachCertificateIsAcceptedOnce) {
  auto trust = authority_for("127.0.0.1");
  auto peer = certificate("signed-cert.pem");
  EXPECT_TRUE(trust.accept("https://127.0.0.1:47443/app", peer.get()));
  // Failing again after it was accepted is another fault: no second load for it.
  EXPECT_FALSE(trust.accept("https://127.0.0.1:47443/app", peer.get()));
  // A null peer is a permitted argument and is refused, with no certificate to look at.
  EXPECT_FALSE(trust.accept("https://127.0.0.1:47443/app", nullptr));
}

TEST(TlsTrust, NothingTrustedWatchesNothing) {
  shellkit::TlsTrust none(nullptr, {});
  EXPECT_FALSE(none.active());
  // cert.pem is accepted at this host when it is itself the trusted entry, so the refusal here
  // comes from the empty list.
  EXPECT_FALSE(none.accept("https://127.0.0.1/", certificate("cert.pem").get()));
  // Text that is no certificate adds nothing to trust: one unusable item leaves the trust as
  // inactive as an empty list.
  shellkit::TlsTrust garbage(nullptr, {{"not a certificate", "127.0.0.1"}});
  EXPECT_FALSE(garbage.active());
}

}  // namespace
