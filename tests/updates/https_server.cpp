/*
 * Runs the Python test server as a child process and gives tests its port, its URLs and the
 * requests it logged. A constructor writes the routes into a private directory, spawns the script
 * and blocks until the child prints its ready line with the port. From then on two links remain:
 * an open pipe to the child's stdin, whose closing tells it to stop, and a log file that is read
 * afresh on every query. The helpers for temporary directories, refused ports and environment
 * variables likewise undo their effect when destroyed.
 */
#include "https_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

// Handed to posix_spawn so that the child gets this process's current environment.
extern char** environ;

namespace ormi::updates::testing {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads one line from `fd` within `deadline`.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (true) {
    // Worked out anew on each pass, so interrupted calls and slow single bytes cannot stretch the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("test server did not report readiness in time");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char c;
    // Reads one byte at a time and so takes nothing beyond the newline.
    ssize_t n = ::read(fd, &c, 1);
    // Zero means that the write end is closed. This works only because start() closes its own copy
    // of that end before calling here.
    if (n == 0) throw std::runtime_error("test server exited before it was ready");
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("reading from the test server failed");
    }
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::filesystem::path tls_dir() { return ORMI_TEST_TLS_DIR; }
std::filesystem::path trusted_cert() { return tls_dir() / "cert.pem"; }

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer that holds the
  // whole path.
  std::string base = (std::filesystem::temp_directory_path() / "ormi-upd-check-XXXXXX").string();
  if (!::mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
  path_ = base;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code is used because a destructor must not throw.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> HttpsServer::Request::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) out.push_back(v);
  }
  return out;
}

HttpsServer::HttpsServer(const nlohmann::json& routes, Certificate cert) : dir_(std::make_unique<TempDir>()) {
  auto routes_file = dir_->path() / "routes.json";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the child starts.
  std::ofstream(routes_file) << routes.dump();
  // Prefixes both file names, so certificate and key always come from the same pair.
  const char* stem = cert == Certificate::trusted ? "" : "untrusted-";
  start({"--routes", routes_file.string(), "--cert", (tls_dir() / (std::string(stem) + "cert.pem")).string(), "--key",
         (tls_dir() / (std::string(stem) + "key.pem")).string()});
}

HttpsServer::HttpsServer(ProxyTag) : dir_(std::make_unique<TempDir>()) { start({"--proxy"}); }

HttpsServer HttpsServer::proxy() { return HttpsServer(ProxyTag{}); }

void HttpsServer::start(std::vector<std::string> extra) {
  std::vector<std::string> args = {ORMI_TEST_PYTHON, ORMI_TEST_SERVER_SCRIPT, "--log", (dir_->path() / "requests.jsonl").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in `args`, which must not change or grow until the spawn
  // is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children. A second server holding a copy of this
  // stdin pipe would prevent the first from seeing it close.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0 and 1 do not inherit close-on-exec, so they stay open in the child.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error(std::string("cannot start the test server: ") + std::strerror(rc));
  }
  std::string line;
  try {
    line = read_line(out[0], std::chrono::steady_clock::now() + std::chrono::seconds(20));
  } catch (...) {
    ::close(out[0]);
    throw;
  }
  ::close(out[0]);
  if (line.rfind("READY ", 0) != 0) throw std::runtime_error("unexpected line from the test server: " + line);
  // "READY " is 6 characters long, so "READY 8443" gives port 8443.
  port_ = std::stoi(line.substr(6));
}

HttpsServer::HttpsServer(HttpsServer&& other) noexcept
    : dir_(std::move(other.dir_)), pid_(other.pid_), stdin_fd_(other.stdin_fd_), port_(other.port_) {
  // The moved-from object must neither close the pipe nor wait for the child, which now belong to
  // the new one.
  other.pid_ = -1;
  other.stdin_fd_ = -1;
}

HttpsServer::~HttpsServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the server's signal to stop
  if (pid_ > 0) {
    int status = 0;
    // Waits until the child has gone and retries after a signal. The directory is removed only
    // afterwards, when the members are destroyed, so the child never loses its log while running.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpsServer::Request> HttpsServer::requests() const {
  std::vector<Request> out;
  // A log that does not exist yet gives an empty list, since the first getline fails.
  std::ifstream in(dir_->path() / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    Request r{j["method"], j["target"], {}};
    for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
    out.push_back(std::move(r));
  }
  return out;
}

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname then tells which.
  addr.sin_port = 0;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied, because setenv may invalidate the pointer. `had_` tells an unset
  // variable from an empty one.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

}  // namespace ormi::updates::testing
