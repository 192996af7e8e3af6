// Downloads under an address-space limit: the body buffer holds what arrived (never what the
// server announced), and running out of memory fails the download instead of the process.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "https_server.hpp"
#include "updates/download.hpp"

namespace ormi::updates {
namespace {

using nlohmann::json;
using testing::HttpsServer;
using testing::ScopedEnv;

// The process's address space now, in bytes (VmSize).
std::size_t address_space() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kib;
      break;
    }
    status.ignore(4096, '\n');
  }
  return kib * 1024;
}

// Runs the download of `url` in a child process limited to its address space now plus
// `headroom`; answers the download's failure text, or what happened to the child.
std::string download_limited(const std::string& url, std::size_t headroom) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    rlimit limit{address_space() + headroom, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) {
      text = "setrlimit failed";
    } else {
      UpdateRecord record;
      record.download_url = url;
      auto bytes = download_release(record, {}, [](nlohmann::ordered_json) {});
      text = bytes ? "downloaded" : bytes.message();
    }
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return text;
}

class DownloadMemory : public ::testing::Test {
 protected:
  ScopedEnv cert_file_{"SSL_CERT_FILE", testing::trusted_cert().c_str()};
};

TEST_F(DownloadMemory, AnAnnouncedLengthReservesNothing) {
  // 2 GiB announced, ten bytes sent, then the connection ends.
  HttpsServer server(json{{"/big", {{"body", "0123456789"}, {"content_length", std::uint64_t{2} << 30}}}});
  std::string outcome = download_limited(server.url("/big"), std::size_t{256} << 20);
  EXPECT_EQ(outcome.rfind("Transferred a partial file", 0), 0u) << outcome;
}

TEST_F(DownloadMemory, RunningOutOfMemoryFailsTheDownload) {
  // 1 GiB really sent, with 256 MiB of room.
  HttpsServer server(json{{"/huge", {{"repeat", {{"byte", "x"}, {"count", std::uint64_t{1} << 30}}}}}});
  EXPECT_EQ(download_limited(server.url("/huge"), std::size_t{256} << 20), release_out_of_memory);
}

}  // namespace
}  // namespace ormi::updates
