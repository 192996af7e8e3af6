// Whole-release downloads streamed to their file beside the install path: what a verified
// download holds, that every way a download can fail (a body that ends early or runs on, a
// full disk, a cancellation, a signature that does not name the release) leaves no file, and
// that progress events are coalesced and add up exactly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>

#include "https_server.hpp"
#include "install/support.hpp"
#include "release_signer.hpp"
#include "updates/appimage_installer.hpp"
#include "updates/download.hpp"

namespace ormi::updates {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpsServer;
using testing::ScopedEnv;

// Downloads releases from a local HTTPS server and checks the returned file, the install folder
// and the events sent on the way. The fixture puts an old AppImage in the install folder and a
// random release in a separate folder, where it is signed. Each test then joins a server route, a
// signature and the install path into an update record and passes it to download_release. A file
// has to be written before it is signed, and the server has to exist before the record, which
// needs its URL.
std::string random_bytes(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

void write_bytes(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DownloadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(apps());
    // The old content lets the failure cases show that the installed file was not touched.
    write_bytes(apps() / "ORMI.AppImage", "old");
    // 3 MiB, which is more than the 1 MiB file system of the full disk case can hold.
    release_ = random_bytes(3 << 20, 9);
    write_bytes(keys_.path() / "release", release_);
  }
  fs::path apps() const { return dir_.path() / "apps"; }

  UpdateRecord record(const HttpsServer& server, const fs::path& install_dir, std::string signature) const {
    return testing::release_record(server.url("/release"), std::move(signature), install_dir / "ORMI.AppImage",
                                   signer_.public_key());
  }
  // Signs what the file holds at the time of the call.
  std::string signed_release(bool legacy = false) const {
    return signer_.sign(keys_.path() / "release", testing::release_comment("0.3.0"), "key", legacy);
  }

  // The release and keys live apart from the install folder, so a listing of that folder shows
  // only the old file and what a download leaves. The signer is built from the path of keys_ and
  // so must be declared after it.
  testing::TempDir dir_, keys_;
  testing::ReleaseSigner signer_{keys_.path()};
  ScopedEnv cert_file_{"SSL_CERT_FILE", testing::trusted_cert().c_str()};
  std::string release_;
};

TEST_F(DownloadFile, AVerifiedReleaseIsAPrivateFileBesideTheInstallPath) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "signed over the file (legacy)" : "signed over its hash");
    HttpsServer server(json{{"/release", {{"file", (keys_.path() / "release").string()}}}});
    fs::path path;
    {
      auto file = download_release(record(server, apps(), signed_release(legacy)), {}, [](nlohmann::ordered_json) {});
      ASSERT_TRUE(file) << file.message();
      // The path is copied out because the file object is gone when its removal is checked.
      path = file->path();
      EXPECT_EQ(path.parent_path(), apps());
      EXPECT_EQ(path.filename().string().rfind(new_file_prefix, 0), 0u);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      // Compared as a plain truth value, so a mismatch does not print megabytes of binary data.
      EXPECT_TRUE(read_bytes(path) == release_);
      EXPECT_EQ(file->size(), release_.size());
    }
    EXPECT_FALSE(fs::exists(path)) << "the file goes with its owner";
  }
}

TEST_F(DownloadFile, AFailedDownloadLeavesNoFile) {
  const fs::path release_path = keys_.path() / "release";
  const std::uint64_t size = release_.size();
  std::atomic<bool> cancel{false};
  struct Case {
    const char* name;
    json route;
    // A function, so that signing waits until the case runs; one case has to write its own file
    // first.
    std::function<std::string()> signature;
    std::string error;  // a prefix of the failure's text
    bool cancels = false;
    bool full_disk = false;
  };
  // The release has 3145728 bytes. Announced as 3146728, it ends 1000 bytes early and the transfer
  // itself fails. Announced as 3144728, the client stops at that length, so the transfer succeeds
  // and the signature check has to catch the missing end.
  const std::vector<Case> cases = {
      {"a body shorter than announced", {{"file", release_path.string()}, {"content_length", size + 1000}},
       [&] { return signed_release(); }, "Transferred a partial file"},
      {"a body longer than announced", {{"file", release_path.string()}, {"content_length", size - 1000}},
       [&] { return signed_release(); }, "Signature verification failed: the file does not match its signature"},
      {"an announced length beyond the largest release", {{"body", "x"}, {"content_length", max_release_bytes + 1}},
       [&] { return signed_release(); }, "the release is larger than " + std::to_string(max_release_bytes) + " bytes"},
      {"a missing release", {{"status", 404}}, [&] { return signed_release(); },
       "`Download request failed with status: 404 Not Found`"},
      {"a cancellation", {{"file", release_path.string()}}, [&] { return signed_release(); }, "request cancelled", true},
      {"a full disk", {{"file", release_path.string()}}, [&] { return signed_release(); },
       "No space left on device (os error 28)", false, true},
      {"minisign's default comment", {{"file", release_path.string()}},
       [&] { return signer_.sign(release_path, "timestamp:1733040000\tfile:release"); },
       "The release's signature does not name a release"},
      {"a signed patch announced as the release", {{"file", (keys_.path() / "patch").string()}},
       [&] {
         // This file is correctly signed and its comment names a release, so the refusal has to
         // come from its content.
         write_bytes(keys_.path() / "patch", "ORMIDLTA" + release_);
         return signer_.sign(keys_.path() / "patch", testing::release_comment("0.3.0"));
       },
       std::string(not_an_appimage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ormi::updates::testing::TmpfsMount> tmpfs;
    fs::path install_dir = apps();
    if (c.full_disk) {
      tmpfs.emplace("1m");
      // Mounting may not be possible where the tests run; then only this case is skipped, with a
      // note.
      if (!tmpfs->mounted()) {
        std::cerr << "skipped: " << tmpfs->error() << "\n";
        continue;
      }
      install_dir = tmpfs->path();
      write_bytes(install_dir / "ORMI.AppImage", "old");
    }
    // Made before the server starts, because the patch case creates the file it serves in this
    // call.
    const std::string signature = c.signature();
    HttpsServer server(json{{"/release", c.route}});
    // The flag is shared by all cases, so without this reset the cases after the cancellation
    // would be cancelled too.
    cancel = false;
    auto file = download_release(record(server, install_dir, signature), {},
                                 [&](nlohmann::ordered_json e) {
                                   // Cancelling at the first Progress event means that data has
                                   // already arrived, so this is a download stopped midway and not
                                   // one that never began.
                                   if (c.cancels && e["event"] == "Progress") cancel = true;
                                 },
                                 &cancel);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.message().rfind(c.error, 0), 0u) << file.message();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(install_dir)) left.push_back(entry.path().filename());
    // The old file must be the only entry, so a partial download under any name, hidden ones
    // included, fails the test.
    EXPECT_EQ(left, std::vector<std::string>{"ORMI.AppImage"});
    EXPECT_EQ(read_bytes(install_dir / "ORMI.AppImage"), "old");
  }
}

TEST_F(DownloadFile, ProgressIsCoalescedAndAddsUpExactly) {
  const std::string big = random_bytes(24 << 20, 3);
  write_bytes(keys_.path() / "big", big);
  const std::string signature = signer_.sign(keys_.path() / "big", testing::release_comment("0.3.0"));
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with a Content-Length" : "chunked");
    json route = {{"file", (keys_.path() / "big").string()}};
    // A null length makes the server send the body without a Content-Length, so the client cannot
    // know the total and Started carries null.
    if (!announced) route["content_length"] = nullptr;
    HttpsServer server(json{{"/release", route}});
    std::vector<nlohmann::ordered_json> events;
    const auto start = std::chrono::steady_clock::now();
    auto file = download_release(record(server, apps(), signature), {},
                                 [&](nlohmann::ordered_json e) { events.push_back(std::move(e)); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(file) << file.message();
    // The least possible is Started, one Progress and Finished; the loop below relies on the first
    // and last not being Progress.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.front()["data"]["contentLength"], announced ? json(big.size()) : json(nullptr));
    EXPECT_EQ(events.back()["event"], "Finished");
    std::uint64_t sum = 0;
    std::size_t small = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i]["event"], "Progress");
      const auto n = events[i]["data"]["chunkLength"].get<std::uint64_t>();
      sum += n;
      // Leaves out the first and last Progress, which may be small. With 10 events, Progress sits
      // at 1 to 8 and only 2 to 7 are counted.
      if (n < progress_bytes && i > 1 && i + 2 < events.size()) ++small;
    }
    EXPECT_EQ(sum, big.size());
    // A Progress of fewer bytes only first, when 50 ms passed, and last.
    const auto intervals = static_cast<std::size_t>(elapsed / progress_interval);
    // A small event in the middle is allowed only when the interval has passed, so there can be no
    // more of them than whole intervals in the elapsed time.
    EXPECT_LE(small, intervals) << "of " << events.size() - 2 << " Progress events";
    // Full events number at most the size divided by progress_bytes, since each carries at least
    // that much. The intervals allow for the small ones in between, and the 2 for the first and
    // last.
    EXPECT_LE(events.size() - 2, big.size() / progress_bytes + intervals + 2);
  }
}

}  // namespace
}  // namespace ormi::updates
