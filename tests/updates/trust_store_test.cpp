// Where the HTTPS peer's trust comes from: SSL_CERT_FILE and SSL_CERT_DIR when
// set, else the system bundle /etc/ssl/certs/ca-certificates.crt and the
// system directory /etc/ssl/certs. The system locations are replaced for one
// child process by a private mount namespace, so the defaults are exercised
// without touching the machine's trust store.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "https_server.hpp"
#include "run_program.hpp"
#include "updates/http_client.hpp"

namespace ormi::updates {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::ScopedEnv;
using testing::TempDir;

enum class Cert { none, trusted, untrusted };

fs::path cert_path(Cert c) {
  return c == Cert::trusted ? testing::trusted_cert() : testing::tls_dir() / "untrusted-cert.pem";
}

// A certificate directory as OpenSSL looks it up: one hash-named link per certificate.
void fill_hashed_dir(const fs::path& dir, Cert c) {
  if (c == Cert::none) return;
  fs::copy_file(cert_path(c), dir / "ca.pem", fs::copy_options::overwrite_existing);
  ASSERT_EQ(ormi::testing::run_program({"openssl", "rehash", dir.string()}), 0) << "openssl rehash " << dir;
}

bool write_all(int fd, const std::string& s) { return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write_all(fd, text);
  ::close(fd);
  return ok;
}

// Runs a GET of `url` in a child whose /etc/ssl/certs is `system_dir`; answers
// "ok", or the request's error, or "setup: …" when the namespace could not be made.
std::string get_with_system_store(const fs::path& system_dir, const std::string& url) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "setup: pipe";
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t pid = ::fork();
  if (pid < 0) return "setup: fork";
  if (pid == 0) {
    ::close(out[0]);
    auto finish = [&](const std::string& text) {
      write_all(out[1], text);
      ::_exit(0);
    };
    if (uid == 0) {
      if (::unshare(CLONE_NEWNS) != 0) finish("setup: unshare");
    } else {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) finish("setup: unshare");
      if (!write_file("/proc/self/setgroups", "deny") ||
          !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
          !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        finish("setup: id maps");
      }
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) finish("setup: private mounts");
    if (::mount(system_dir.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) finish("setup: bind mount");
    HttpRequest request;
    request.url = url;
    request.timeout_ms = 20000;
    auto r = get(request);
    finish(r ? std::string("ok") : r.message());
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text.empty() ? "setup: the child ended without an answer" : text;
}

struct TrustCase {
  const char* name;
  Cert system_bundle;  // /etc/ssl/certs/ca-certificates.crt
  Cert system_dir;     // a hashed entry in /etc/ssl/certs
  Cert env_file;       // SSL_CERT_FILE (none: unset)
  Cert env_dir;        // SSL_CERT_DIR with a hashed entry (none: unset)
  bool trusted;
};

TEST(TrustStore, EnvironmentFirstThenTheSystemBundleAndDirectory) {
  HttpsServer server(nlohmann::json{{"/", {{"body", "hi"}}}});
  const TrustCase cases[] = {
      {"the default bundle", Cert::trusted, Cert::none, Cert::none, Cert::none, true},
      {"the default directory", Cert::untrusted, Cert::trusted, Cert::none, Cert::none, true},
      {"neither default trusts the peer", Cert::untrusted, Cert::untrusted, Cert::none, Cert::none, false},
      {"SSL_CERT_DIR beside a bundle that does not trust", Cert::untrusted, Cert::none, Cert::untrusted,
       Cert::trusted, true},
      {"SSL_CERT_DIR replaces the default directory", Cert::untrusted, Cert::trusted, Cert::untrusted,
       Cert::untrusted, false},
      {"SSL_CERT_FILE replaces the default bundle", Cert::trusted, Cert::none, Cert::untrusted, Cert::none, false},
      {"SSL_CERT_FILE that trusts", Cert::untrusted, Cert::none, Cert::trusted, Cert::none, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir system_dir;
    TempDir env_dir;
    fill_hashed_dir(system_dir.path(), c.system_dir);
    fill_hashed_dir(env_dir.path(), c.env_dir);
    fs::copy_file(cert_path(c.system_bundle), system_dir.path() / "ca-certificates.crt");
    ScopedEnv file("SSL_CERT_FILE", c.env_file == Cert::none ? nullptr : cert_path(c.env_file).c_str());
    ScopedEnv dir("SSL_CERT_DIR", c.env_dir == Cert::none ? nullptr : env_dir.path().c_str());
    // localhost: the same server under a name the development trust of a local-service
    // build does not cover, so only the stores under test decide.
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
    const std::string outcome = get_with_system_store(system_dir.path(), url);
    ASSERT_NE(outcome.rfind("setup: ", 0), 0u) << outcome;
    if (c.trusted) {
      EXPECT_EQ(outcome, "ok");
    } else {
      EXPECT_EQ(outcome.rfind("SSL peer certificate or SSH remote key was not OK", 0), 0u) << outcome;
    }
  }
}

}  // namespace
}  // namespace ormi::updates
