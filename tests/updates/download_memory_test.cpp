// Downloads under an address-space limit: the body buffer holds what arrived (never what the
// server announced), and running out of memory fails the download instead of the process.
#include <gtest/gtest.h>

#include <string>

#include "https_server.hpp"
#include "limited_child.hpp"
#include "updates/download.hpp"

namespace ormi::updates {
namespace {

using nlohmann::json;
using testing::HttpsServer;
using testing::ScopedEnv;

// Runs the download of `url` in a child process limited to its address space now plus
// `headroom`; answers the download's failure text, or what happened to the child.
std::string download_limited(const std::string& url, std::size_t headroom) {
  return testing::run_with_memory_limit(headroom, [&] {
    UpdateRecord record;
    record.download_url = url;
    auto bytes = download_release(record, {}, [](nlohmann::ordered_json) {});
    return bytes ? std::string("downloaded") : bytes.message();
  });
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
