// Starts tests/updates/https_server.py for one test and stops it again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ormi::updates::testing {

// The throwaway TLS material the build generates.
std::filesystem::path tls_dir();
std::filesystem::path trusted_cert();

// A private directory removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class HttpsServer {
 public:
  enum class Certificate { trusted, untrusted };
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // Values of every header named `name` (case-insensitive), in order.
    std::vector<std::string> values(std::string_view name) const;
  };

  // `routes` as described in https_server.py. Throws when the server does not
  // report readiness within 20 seconds.
  explicit HttpsServer(const nlohmann::json& routes, Certificate cert = Certificate::trusted);
  // A CONNECT-only forward proxy on plain HTTP.
  static HttpsServer proxy();
  ~HttpsServer();
  HttpsServer(HttpsServer&& other) noexcept;
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" + path
  std::string url(std::string_view path) const;
  // The requests received so far; each is logged before it is answered.
  std::vector<Request> requests() const;

 private:
  struct ProxyTag {};
  HttpsServer(ProxyTag);
  void start(std::vector<std::string> args);

  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that refuses connections while the object lives:
// bound, never listening.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sets or clears an environment variable for the rest of the test process
// and restores the previous state when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace ormi::updates::testing
