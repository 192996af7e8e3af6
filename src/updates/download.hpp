// Downloading a release: the request, its progress events and the signature
// check over the complete file.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "updates/update_check.hpp"

namespace ormi::updates {

// The largest release held in memory.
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

// Downloads the record's release, reporting events, and verifies it against
// the record's public key; a signature made by the release script must also
// name the record's version and target (check_release_identity). Returns the
// verified bytes.
//
// When the record carries a patch from the running version, the patch is
// downloaded first (same request, its own Started and Progress events), its
// signature verified (and, in the release script's form, the versions it
// connects: check_patch_identity), and applied to the file at the install
// path, read through one descriptor (read_regular_file); the rebuilt file is
// verified exactly as a downloaded one, then Finished is sent. Any failure on
// that way but a cancellation is logged and the whole release downloaded as
// above, with a second Started.
shellkit::Result<std::string> download_release(const UpdateRecord& record, const DownloadOptions& options,
                                               const DownloadEventSink& events,
                                               const std::atomic<bool>* cancel = nullptr);

}  // namespace ormi::updates
