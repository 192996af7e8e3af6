// Downloading a release: the request, its progress events and the signature check, with the
// release streamed to a file as it arrives (release_file.hpp), never held in memory.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "updates/release_file.hpp"
#include "updates/update_check.hpp"

namespace ormi::updates {

// The largest release downloaded.
inline constexpr std::size_t max_release_bytes = std::size_t(2) << 30;

// The largest patch downloaded in place of a release (it is also never larger than the file
// it starts from), and the largest decoder window a patch may ask for (2 GiB, the size of
// the largest release).
inline constexpr std::size_t max_patch_bytes = max_release_bytes;
inline constexpr unsigned max_patch_window_log = 31;

// The failure of a download whose URL is not https.
inline constexpr std::string_view insecure_download_url =
    "The release download URL must use a secure protocol like `https`.";
// The failure of a call that ran out of memory for the release.
inline constexpr std::string_view release_out_of_memory = "There is not enough memory to hold the release";

struct DownloadOptions {
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;  // replace the record's
  std::optional<long> timeout_ms;
};

// One download event as pages receive it: {"event": "Started", "data": {...}} etc.
using DownloadEventSink = std::function<void(nlohmann::ordered_json event)>;

// Progress events are coalesced: after the first, which goes out at once, one goes out once
// this many bytes are pending, or once this long has passed since the last one while any are.
inline constexpr std::uint64_t progress_bytes = std::uint64_t{256} << 10;
inline constexpr std::chrono::milliseconds progress_interval{50};

// What a page is promised on every road a download takes (the whole release, a patch, a patch
// and then the whole release): at most one Started, sent just before the first Progress and
// announcing the length of the release being delivered (or null); Progress events that count
// bytes of that release as they are fetched or rebuilt, whose sum never passes the announced
// length; one Finished when the release is complete. When a road is given up for another,
// the bytes of the next count only beyond what the page has been shown already.
class DownloadEvents {
 public:
  explicit DownloadEvents(DownloadEventSink sink);

  // The length of the release the road under way delivers. Until Started has gone out, a later
  // announcement replaces an earlier one; afterwards the first one stands.
  void announce(std::optional<std::uint64_t> length);
  // Another road starts: its bytes count from zero.
  void new_road();
  // `n` more bytes of the release are there.
  void advance(std::uint64_t n);
  // Sends what is pending if it has waited long enough.
  void tick();
  // Sends what is pending, then Finished.
  void finish();

 private:
  void send_pending(bool now);

  DownloadEventSink sink_;
  std::optional<std::uint64_t> length_;
  bool started_ = false;
  std::uint64_t shown_ = 0;  // the sum of the Progress events sent
  std::uint64_t road_ = 0;   // the bytes of the road under way
  std::chrono::steady_clock::time_point last_sent_;
};

// Downloads the record's release to a file (download_dirs of the install path), reporting
// events, and verifies it against the record's public key: its trusted comment must be the
// release script's form naming the record's version and target (check_release_identity), and
// it must not be a patch (not_an_appimage). Returns the verified, finished file.
//
// When the record carries a patch from the running version (patch_road), the patch is
// downloaded to a file first (same request; no events of its own), its signature verified
// and its comment checked (check_patch_identity), and applied to the file at the install
// path, read through one descriptor (BaseFile), into a new release file; the rebuilt file is
// verified exactly as a downloaded one, then Finished is sent. Any failure on that way but a
// cancellation is logged and the whole release downloaded as above, on the same events.
shellkit::Result<ReleaseFile> download_release(const UpdateRecord& record, const DownloadOptions& options,
                                               const DownloadEventSink& events,
                                               const std::atomic<bool>* cancel = nullptr);

// Whether a download of `record` tries its patch before the whole release.
bool patch_road(const UpdateRecord& record);

}  // namespace ormi::updates
