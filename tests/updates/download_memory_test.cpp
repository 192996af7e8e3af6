// Downloads under an address-space limit: the release goes to a file as it arrives, so neither
// what the server announces nor what it really sends is ever held in memory.
#include <gtest/gtest.h>

#include <filesystem>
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
// `headroom`, into a release file beside `install_path`; answers the download's failure text
// (after "<bytes shown> shown: "), or what happened to the child.
std::string download_limited(const std::string& url, const std::filesystem::path& install_path, std::size_t headroom) {
  return testing::run_with_memory_limit(headroom, [&] {
    UpdateRecord record;
    record.download_url = url;
    record.install_path = install_path;
    std::uint64_t shown = 0;
    auto file = download_release(record, {}, [&](nlohmann::ordered_json e) {
      if (e["event"] == "Progress") shown += e["data"]["chunkLength"].get<std::uint64_t>();
    });
    return std::to_string(shown) + " shown: " + (file ? std::string("downloaded") : file.message());
  });
}

class DownloadMemory : public ::testing::Test {
 protected:
  std::filesystem::path install_path() const { return dir_.path() / "ORMI.AppImage"; }
  std::size_t files_left() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_.path()), {}));
  }
  testing::TempDir dir_;
  ScopedEnv cert_file_{"SSL_CERT_FILE", testing::trusted_cert().c_str()};
};

TEST_F(DownloadMemory, AnAnnouncedLengthReservesNothing) {
  // 2 GiB announced, ten bytes sent, then the connection ends.
  HttpsServer server(json{{"/big", {{"body", "0123456789"}, {"content_length", std::uint64_t{2} << 30}}}});
  std::string outcome = download_limited(server.url("/big"), install_path(), std::size_t{256} << 20);
  EXPECT_NE(outcome.find(" shown: Transferred a partial file"), std::string::npos) << outcome;
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(DownloadMemory, AReleaseFarLargerThanTheRoomForItIsNotHeldInMemory) {
  // 1 GiB really sent, with 128 MiB of room: every byte reaches the file and the page, and
  // the verification that follows (no key here) is what fails. The file goes with the failure.
  HttpsServer server(json{{"/huge", {{"repeat", {{"byte", "x"}, {"count", std::uint64_t{1} << 30}}}}}});
  std::string outcome = download_limited(server.url("/huge"), install_path(), std::size_t{128} << 20);
  EXPECT_EQ(outcome, std::to_string(std::uint64_t{1} << 30) +
                         " shown: Invalid minisign public key: the first line must start with \"untrusted comment: \"");
  EXPECT_EQ(files_left(), 0u);
}

}  // namespace
}  // namespace ormi::updates
