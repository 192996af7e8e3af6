// The events a page is promised on every road, as DownloadEvents sends them for a table of
// roads: what is announced, how bytes count after a road is given up, and how Progress is
// coalesced.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "updates/download.hpp"

namespace ormi::updates {
namespace {

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;

struct Sent {
  std::optional<std::optional<std::uint64_t>> started;  // set once Started came: its length
  std::vector<std::uint64_t> progress;
  int started_count = 0, finished = 0;
  bool order_kept = true;  // nothing before Started but Finished, nothing after Finished
  std::uint64_t sum() const {
    std::uint64_t s = 0;
    for (auto n : progress) s += n;
    return s;
  }
};

DownloadEventSink recorder(Sent& sent) {
  return [&sent](nlohmann::ordered_json e) {
    const std::string kind = e["event"];
    if (sent.finished) sent.order_kept = false;
    if (kind == "Started") {
      ++sent.started_count;
      const auto& length = e["data"]["contentLength"];
      sent.started = length.is_null() ? std::nullopt : std::optional(length.get<std::uint64_t>());
    } else if (kind == "Progress") {
      if (!sent.started) sent.order_kept = false;
      sent.progress.push_back(e["data"]["chunkLength"].get<std::uint64_t>());
    } else {
      ++sent.finished;
    }
  };
}

// `total` bytes in pieces of `piece`.
void deliver(DownloadEvents& events, std::uint64_t total, std::uint64_t piece = 16 * KiB) {
  for (std::uint64_t at = 0; at < total; at += piece) events.advance(std::min(piece, total - at));
}

TEST(DownloadEvents, OneContractOnEveryRoad) {
  using Road = std::function<void(DownloadEvents&)>;
  struct Case {
    const char* name;
    Road road;
    std::optional<std::optional<std::uint64_t>> started;  // none: no Started at all
    std::uint64_t sum;
  };
  const std::uint64_t release = 3 * MiB + 5, patched = 3 * MiB + 9;
  const Case cases[] = {
      {"the whole release, announced", [&](DownloadEvents& e) { e.announce(release); deliver(e, release); },
       std::optional<std::uint64_t>(release), release},
      {"the whole release, not announced", [&](DownloadEvents& e) { e.announce(std::nullopt); deliver(e, release); },
       std::optional<std::uint64_t>(), release},
      {"an empty release", [&](DownloadEvents& e) { e.announce(0); }, std::nullopt, 0},
      {"more sent than announced", [&](DownloadEvents& e) { e.announce(MiB); deliver(e, 2 * MiB); },
       std::optional<std::uint64_t>(MiB), MiB},
      {"a patch rebuilds the release",
       [&](DownloadEvents& e) { e.announce(release); deliver(e, release, 256 * KiB); },
       std::optional<std::uint64_t>(release), release},
      {"a patch that fails before its rebuild, then the whole release",
       [&](DownloadEvents& e) {
         e.new_road();
         e.announce(release);
         deliver(e, release);
       },
       std::optional<std::uint64_t>(release), release},
      {"a patch announced and given up before any byte, then the whole release",
       [&](DownloadEvents& e) {
         e.announce(patched);
         e.new_road();
         e.announce(release);
         deliver(e, release);
       },
       std::optional<std::uint64_t>(release), release},
      {"a rebuild half-way, then the whole release: its bytes count beyond those shown",
       [&](DownloadEvents& e) {
         e.announce(release);
         deliver(e, MiB + 100);
         e.new_road();
         e.announce(release);
         deliver(e, release);
       },
       std::optional<std::uint64_t>(release), release},
      {"a rebuild of another size, then the whole release: Started stays the first",
       [&](DownloadEvents& e) {
         e.announce(patched);
         deliver(e, patched, 256 * KiB);
         e.new_road();
         e.announce(release);
         deliver(e, release);
       },
       std::optional<std::uint64_t>(patched), release},
      {"a whole release announced longer than it is after a rebuild",
       [&](DownloadEvents& e) {
         e.announce(release);
         deliver(e, release, 256 * KiB);
         e.new_road();
         e.announce(patched);
         deliver(e, patched);
       },
       std::optional<std::uint64_t>(release), release},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sent sent;
    DownloadEvents events(recorder(sent));
    c.road(events);
    events.finish();
    EXPECT_TRUE(sent.order_kept);
    EXPECT_EQ(sent.finished, 1);
    EXPECT_LE(sent.started_count, 1);
    EXPECT_EQ(sent.started, c.started);
    EXPECT_EQ(sent.sum(), c.sum);
    if (sent.started && *sent.started) {
      EXPECT_LE(sent.sum(), **sent.started);
    }
  }
}

TEST(DownloadEvents, ProgressIsCoalesced) {
  Sent sent;
  DownloadEvents events(recorder(sent));
  events.announce(8 * MiB);
  deliver(events, 8 * MiB, 4 * KiB);
  events.finish();
  ASSERT_FALSE(sent.progress.empty());
  // The first at once, so that a page sees the download begin; then no event of fewer than
  // progress_bytes but the last, unless 50 ms went by (which this loop does not take).
  EXPECT_EQ(sent.progress.front(), 4 * KiB);
  for (std::size_t i = 1; i + 1 < sent.progress.size(); ++i) EXPECT_GE(sent.progress[i], progress_bytes) << i;
  EXPECT_LE(sent.progress.size(), 8 * MiB / progress_bytes + 2);
  EXPECT_EQ(sent.sum(), 8 * MiB);
}

TEST(DownloadEvents, PendingBytesGoOutOnceTheyHaveWaited) {
  Sent sent;
  DownloadEvents events(recorder(sent));
  events.announce(MiB);
  events.advance(10);
  events.advance(20);  // pending, well below progress_bytes
  events.tick();
  EXPECT_EQ(sent.sum(), 10u);
  std::this_thread::sleep_for(progress_interval + std::chrono::milliseconds(10));
  events.tick();  // as libcurl's progress callback does while no data arrives
  EXPECT_EQ(sent.sum(), 30u);
  EXPECT_EQ(sent.finished, 0);
}

}  // namespace
}  // namespace ormi::updates
