// Downloads through a patch against the loopback server: the patch is taken when it rebuilds
// the announced release from the file at the install path, and every way it can fail ends
// in the whole release downloaded within the same call, never in other bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

#include "https_server.hpp"
#include "limited_child.hpp"
#include "release_signer.hpp"
#include "updates/base64.hpp"
#include "updates/delta_format.hpp"
#include "updates/delta_maker.hpp"
#include "updates/delta_patch.hpp"
#include "updates/download.hpp"

#include <zstd.h>

namespace ormi::updates {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpsServer;
using testing::ReleaseSigner;
using testing::ScopedEnv;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The binary flag matters for patches and signatures, which may hold line-end bytes. A file that
  // cannot be opened reads as an empty string, so callers must write it first.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, std::string_view data) {
  // Truncation lets a case rewrite a path that held longer data without leaving the old tail
  // behind.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fixed seed gives the same bytes in each run. Different seeds stand for unrelated files: 1 is
// the old release, 3 a foreign file at the install path, 5 a body that is no patch.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// A patch from `base` that declares a file of `size` bytes, carried whole by a payload frame
// that declares as much but holds one byte: everything adds up until memory for it is needed.
std::string declaring_patch(std::string_view base, std::uint64_t size) {
  delta::Patch p;
  p.base_size = base.size();
  const std::string hash = *base_hash(BaseFile::in_memory(base));
  std::copy(hash.begin(), hash.end(), p.base_hash.begin());
  p.output_size = p.payload_size = size;
  p.segments = {{delta::SegmentKind::raw, 0, size, size}};
  std::string frame("\x28\xb5\x2f\xfd\xe0", 5);  // single segment, 8-byte content size
  for (int i = 0; i < 8; ++i) frame += static_cast<char>((size >> (8 * i)) & 0xff);
  frame += std::string("\x09\x00\x00x", 4);  // one last raw block of one byte
  p.payload_frame = frame;
  return delta::serialize(p);
}

// What a page is promised whatever road the download took: at most one Started, before any
// Progress; Progress chunks whose sum never passes Started's length when it has one; exactly one
// Finished, last.
void expect_the_event_contract(const std::vector<nlohmann::ordered_json>& events) {
  int started = 0, finished = 0;
  std::optional<std::uint64_t> length;
  std::uint64_t sum = 0;
  for (const auto& e : events) {
    const std::string kind = e["event"];
    EXPECT_EQ(finished, 0) << "an event after Finished: " << e.dump();
    if (kind == "Started") {
      ++started;
      EXPECT_EQ(sum, 0u) << "Started after Progress";
      if (!e["data"]["contentLength"].is_null()) length = e["data"]["contentLength"].get<std::uint64_t>();
    } else if (kind == "Progress") {
      EXPECT_EQ(started, 1) << "Progress without Started";
      sum += e["data"]["chunkLength"].get<std::uint64_t>();
      if (length) {
        EXPECT_LE(sum, *length) << "more progress than the announced length";
      }
    } else {
      EXPECT_EQ(kind, "Finished");
      ++finished;
    }
  }
  EXPECT_LE(started, 1);
  EXPECT_EQ(finished, 1);
}

// Download events as one line each: "Started <length>", "Progress <sum of a run of them>", "Finished".
std::vector<std::string> summary(const std::vector<nlohmann::ordered_json>& events) {
  std::vector<std::string> out;
  std::uint64_t run = 0;
  for (const auto& e : events) {
    const std::string kind = e["event"];
    if (kind == "Progress") {
      // How a body splits into chunks depends on the transfer, so only the sum of a run is
      // compared: chunks of 4 and 6 become "Progress 10".
      run += e["data"]["chunkLength"].get<std::uint64_t>();
      continue;
    }
    // Another kind of event closes the run. Resetting it here keeps the bytes of a patch apart
    // from those of the release downloaded after it. A run of zero bytes leaves no line.
    if (run) out.push_back("Progress " + std::to_string(run));
    run = 0;
    out.push_back(kind == "Started" ? "Started " + e["data"]["contentLength"].dump() : kind);
  }
  // Writes out a run that no later event closed, so that a stream ending in progress is not
  // shortened silently.
  if (run) out.push_back("Progress " + std::to_string(run));
  return out;
}

class PatchDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = random_bytes(2 << 20, 1);
    new_ = old_.substr(0, 1 << 20) + "a line of the next release\n" + old_.substr(1 << 20);
    write_bytes(path("old"), old_);
    write_bytes(path("new"), new_);
    // The installed AppImage, as the check recorded its path.
    write_bytes(path("ORMI.AppImage"), old_);
    patch_ = make_patch("old", "new", "patch");
  }

  fs::path path(std::string_view name) const { return dir_.path() / name; }

  std::string make_patch(const char* from, const char* to, const char* name) {
    // The delta:: qualifier is needed: an unqualified call would find this member instead of the
    // library function.
    auto patch = delta::make_patch(read_bytes(path(from)), read_bytes(path(to)), {});
    EXPECT_TRUE(patch) << patch.message();
    write_bytes(path(name), *patch);
    return *patch;
  }

  // Base64 of the signature file of `file`, made with the key `key`.
  std::string sign(const std::string& file, const std::string& comment, const char* key = "key") {
    return signer_.sign(path(file), comment, key);
  }
  static std::string patch_comment(std::string_view from = "0.2.9", std::string_view to = "0.3.0") {
    return testing::patch_comment(from, to);
  }

  UpdateRecord record(const HttpsServer& server, std::optional<std::string> patch_signature) {
    UpdateRecord r = testing::release_record(server.url("/full"), sign("new", testing::release_comment("0.3.0")),
                                             path("ORMI.AppImage"), signer_.public_key());
    if (patch_signature) {
      // What release.sh lists beside a patch of this shell's libzstd.
      r.patch = PatchEntry{server.url("/patch"), *patch_signature, delta::format_version, ZSTD_versionString(), 3};
    }
    return r;
  }

  testing::TempDir dir_;
  ReleaseSigner signer_{dir_.path()};
  ScopedEnv cert_file_{"SSL_CERT_FILE", testing::trusted_cert().c_str()};
  std::string old_, new_, patch_;
};

// The event contract as a table over the three roads: the whole release, the patch, the patch
// and then the whole release. The page is told the release's size once and shown the bytes of
// the release as they are rebuilt or fetched; the patch's own bytes are not counted.
TEST_F(PatchDownload, TakesThePatchOrFallsBackToTheWholeRelease) {
  const std::string full_len = std::to_string(new_.size());
  const std::vector<std::string> whole = {"Started " + full_len, "Progress " + full_len, "Finished"};
  // A rebuilt file of `size` bytes that does not verify, then the whole release: Started stays
  // the first road's, and the whole release's bytes count only beyond what was shown of the
  // rebuild (its last bytes were still pending).
  auto rebuilt_then_whole = [&](std::size_t size) {
    return std::vector<std::string>{"Started " + std::to_string(size), "Progress " + full_len, "Finished"};
  };

  struct Case {
    const char* name;
    // Prepares the patch route and the install path; answers the patch's signature (none:
    // the record lists no patch) and the length of the patch body served.
    std::function<std::pair<std::optional<std::string>, std::size_t>(json& routes)> setup;
    std::vector<std::string> requests;
    std::function<std::vector<std::string>(std::size_t)> events;
    std::function<void(PatchEntry&)> feed = nullptr;  // changes what the feed says of the patch
  };
  auto serve = [&](json& routes, const char* file) { routes["/patch"] = {{"file", path(file).string()}}; };
  auto good = [&](json& routes) {
    serve(routes, "patch");
    return std::pair{std::optional(sign("patch", patch_comment())), patch_.size()};
  };
  auto by_patch = [&](std::size_t) { return whole; };
  auto by_fallback = [&](std::size_t) { return whole; };
  auto after_rebuilding = [&](std::size_t size) { return rebuilt_then_whole(size); };
  auto direct = [&](std::size_t) { return whole; };
  const std::vector<std::string> patch_only = {"/patch"}, both = {"/patch", "/full"}, full_only = {"/full"};

  const std::vector<Case> cases = {
      {"a patch from the running version", good, patch_only, by_patch},
      {"a patch signed with minisign's default comment", [&](json& routes) {
         serve(routes, "patch");
         return std::pair{std::optional(sign("patch", "timestamp:1\tfile:patch")), patch_.size()};
       }, both, by_fallback},
      {"a patch signed with a release's comment", [&](json& routes) {
         serve(routes, "patch");
         return std::pair{std::optional(sign("patch", testing::release_comment("0.3.0"))),
                          patch_.size()};
       }, both, by_fallback},
      {"no patch listed", [&](json&) { return std::pair{std::optional<std::string>(), std::size_t{0}}; }, full_only,
       direct},
      {"the patch is missing (404)", [&](json&) { return std::pair{std::optional(sign("patch", patch_comment())), std::size_t{0}}; },
       both, direct},
      {"the patch is signed by another key", [&](json& routes) {
         serve(routes, "patch");
         return std::pair{std::optional(sign("patch", patch_comment(), "other")), patch_.size()};
       }, both, by_fallback},
      {"the patch is for another base version", [&](json& routes) {
         serve(routes, "patch");
         return std::pair{std::optional(sign("patch", patch_comment("0.2.8"))), patch_.size()};
       }, both, by_fallback},
      {"the patch leads to another version", [&](json& routes) {
         serve(routes, "patch");
         return std::pair{std::optional(sign("patch", patch_comment("0.2.9", "0.3.1"))), patch_.size()};
       }, both, by_fallback},
      {"the patch is truncated (and signed so)", [&](json& routes) {
         write_bytes(path("cut"), patch_.substr(0, patch_.size() - 7));
         serve(routes, "cut");
         return std::pair{std::optional(sign("cut", patch_comment())), patch_.size() - 7};
       }, both, by_fallback},
      {"the patch decodes to another file", [&](json& routes) {
         write_bytes(path("other"), new_ + "more");
         make_patch("old", "other", "to-other");
         serve(routes, "to-other");
         return std::pair{std::optional(sign("to-other", patch_comment())), new_.size() + 4};
       }, both, after_rebuilding},
      {"the patch declares a 3 GiB file", [&](json& routes) {
         std::string bomb = declaring_patch(old_, std::uint64_t{3} << 30);
         write_bytes(path("bomb"), bomb);
         serve(routes, "bomb");
         return std::pair{std::optional(sign("bomb", patch_comment())), bomb.size()};
       }, both, by_fallback},
      {"the patch is larger than the installed file", [&](json& routes) {
         write_bytes(path("big"), random_bytes(old_.size() + 1, 5));
         serve(routes, "big");
         return std::pair{std::optional(sign("big", patch_comment())), std::size_t{0}};
       }, both, by_fallback},
      {"the patch is larger than the installed file and sent without a length", [&](json& routes) {
         write_bytes(path("big"), random_bytes(old_.size() + 1, 5));
         serve(routes, "big");
         routes["/patch"]["content_length"] = nullptr;
         return std::pair{std::optional(sign("big", patch_comment())), std::size_t{0}};
       }, both, by_fallback},
      {"the install path became a symbolic link to the same file", [&](json& routes) {
         fs::rename(path("ORMI.AppImage"), path("real.AppImage"));
         fs::create_symlink(path("real.AppImage"), path("ORMI.AppImage"));
         return good(routes);
       }, full_only, direct},
      {"the install path holds another file", [&](json& routes) {
         write_bytes(path("ORMI.AppImage"), random_bytes(old_.size(), 3));
         return good(routes);
       }, both, by_fallback},
      {"the install path is gone", [&](json& routes) {
         fs::remove(path("ORMI.AppImage"));
         return good(routes);
       }, full_only, direct},
      {"the install path is a directory", [&](json& routes) {
         fs::remove(path("ORMI.AppImage"));
         fs::create_directory(path("ORMI.AppImage"));
         return good(routes);
       }, full_only, direct},
      // What the feed says rules the patch out before it is fetched.
      {"the feed names another libzstd", good, full_only, direct, [](PatchEntry& p) { p.zstd = "1.4.0"; }},
      // (These files hold no zstd frames: their patch compresses nothing again.)
      {"the feed names another libzstd for a patch that compresses nothing again", good, patch_only, by_patch,
       [](PatchEntry& p) {
         p.zstd = "1.4.0";
         p.level = 0;
       }},
      {"the feed names another patch format", good, full_only, direct, [](PatchEntry& p) { p.format = 1; }},
      {"the feed does not say what made the patch", good, full_only, direct, [](PatchEntry& p) {
         p.format.reset();
         p.zstd.reset();
         p.level.reset();
       }},
      {"the feed hides that another libzstd made the patch", [&](json& routes) {
         // A patch to a file with a zstd frame, which the patch compresses again.
         const std::string text(64 << 10, 'z');
         std::string frame(ZSTD_compressBound(text.size()), '\0');
         frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3));
         auto parsed = delta::parse(*delta::make_patch(old_, old_ + frame, {}), {std::size_t{1} << 30});
         EXPECT_NE(parsed->level, 0) << "the frame is compressed again";
         delta::Patch other = *parsed;
         other.zstd_version = ZSTD_versionNumber() + 1;
         write_bytes(path("other-zstd"), delta::serialize(other));
         serve(routes, "other-zstd");
         return std::pair{std::optional(sign("other-zstd", patch_comment())), read_bytes(path("other-zstd")).size()};
       }, both, by_fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(path("ORMI.AppImage"), ec);
    fs::remove(path("real.AppImage"), ec);
    write_bytes(path("ORMI.AppImage"), old_);
    json routes = {{"/full", {{"file", path("new").string()}}}};
    auto [patch_signature, sent] = c.setup(routes);
    HttpsServer server(routes);
    UpdateRecord r = record(server, patch_signature);
    if (c.feed) c.feed(*r.patch);
    std::vector<nlohmann::ordered_json> events;
    auto bytes = download_release(r, {}, [&](nlohmann::ordered_json e) {
      events.push_back(std::move(e));
    });
    ASSERT_TRUE(bytes) << bytes.message();
    EXPECT_TRUE(read_bytes(bytes->path()) == new_) << "the file is the new release";
    EXPECT_EQ(bytes->path().parent_path(), dir_.path()) << "beside the install path";
    std::vector<std::string> targets;
    for (const auto& r : server.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, c.requests);
    expect_the_event_contract(events);
    EXPECT_EQ(summary(events), c.events(sent));
    // Nothing but the release is left of the patch road.
    std::vector<std::string> downloads;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().rfind(".ormi-update-new-", 0) == 0) downloads.push_back(entry.path());
    }
    EXPECT_EQ(downloads, std::vector<std::string>{bytes->path().string()});
  }
}

TEST_F(PatchDownload, SendsThePatchRequestAsTheReleaseRequest) {
  json routes = {{"/full", {{"file", path("new").string()}}}, {"/patch", {{"file", path("patch").string()}}}};
  HttpsServer server(routes);
  DownloadOptions options;
  options.headers = {{{"Authorization", "Bearer t"}, {"X-Extra", "1"}}};
  auto bytes = download_release(record(server, sign("patch", patch_comment())), options, [](nlohmann::ordered_json) {});
  ASSERT_TRUE(bytes) << bytes.message();
  EXPECT_TRUE(read_bytes(bytes->path()) == new_);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/patch");
  EXPECT_EQ(requests[0].values("Authorization"), std::vector<std::string>{"Bearer t"});
  EXPECT_EQ(requests[0].values("X-Extra"), std::vector<std::string>{"1"});
  EXPECT_EQ(requests[0].values("Accept"), std::vector<std::string>{"application/octet-stream"});
  EXPECT_EQ(requests[0].values("User-Agent"), std::vector<std::string>{default_user_agent()});
}

TEST_F(PatchDownload, AFailedFallbackFailsWithTheDownloadsOwnText) {
  struct Case {
    const char* name;
    json full_route;
    const char* error;
  };
  const Case cases[] = {
      {"the release is missing", {{"status", 404}}, "`Download request failed with status: 404 Not Found`"},
      {"the release does not verify", {{"body", "not the release"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A patch of 100 bytes, signed as such, is fetched and refused in both cases, which forces the
    // second download whose error the caller must see.
    write_bytes(path("cut"), patch_.substr(0, 100));
    json routes = {{"/full", c.full_route}, {"/patch", {{"file", path("cut").string()}}}};
    HttpsServer server(routes);
    auto bytes = download_release(record(server, sign("cut", patch_comment())), {}, [](nlohmann::ordered_json) {});
    ASSERT_FALSE(bytes);
    if (c.error) {
      EXPECT_EQ(bytes.message(), c.error);
    } else {
      // The served body is not what was signed, so the failure is one of verification; only a word
      // of the message is pinned.
      EXPECT_NE(bytes.message().find("Signature"), std::string::npos) << bytes.message();
    }
  }
}

TEST_F(PatchDownload, APlainHttpPatchIsNotFetched) {
  json routes = {{"/full", {{"file", path("new").string()}}}, {"/patch", {{"file", path("patch").string()}}}};
  HttpsServer server(routes);
  UpdateRecord r = record(server, sign("patch", patch_comment()));
  r.patch->url = "http://127.0.0.1:" + std::to_string(server.port()) + "/patch";
  auto bytes = download_release(r, {}, [](nlohmann::ordered_json) {});
  ASSERT_TRUE(bytes) << bytes.message();
  EXPECT_TRUE(read_bytes(bytes->path()) == new_);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/full");
}

TEST_F(PatchDownload, RunningOutOfMemoryOnThePatchFallsBack) {
  // A genuine-looking patch that declares 1.5 GiB, with 256 MiB of room: the rebuild cannot
  // get its buffer, and the whole release (2 MiB) still fits.
  std::string declared = declaring_patch(old_, std::uint64_t{3} << 29);
  write_bytes(path("declared"), declared);
  json routes = {{"/full", {{"file", path("new").string()}}}, {"/patch", {{"file", path("declared").string()}}}};
  HttpsServer server(routes);
  const UpdateRecord r = record(server, sign("declared", patch_comment()));
  std::string text = testing::run_with_memory_limit(std::size_t{256} << 20, [&] {
    auto bytes = download_release(r, {}, [](nlohmann::ordered_json) {});
    return !bytes ? bytes.message()
                  : read_bytes(bytes->path()) == new_ ? std::string("the new release") : std::string("other bytes");
  });
  EXPECT_EQ(text, "the new release");
  std::vector<std::string> targets;
  for (const auto& req : server.requests()) targets.push_back(req.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/patch", "/full"}));
}

}  // namespace
}  // namespace ormi::updates
