// Downloading a release: the request, its progress events and the signature
// check over the complete file.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "updates/update_check.hpp"

namespace ormi::updates {

// The largest release held in memory.
inline constexpr std::size_t max_release_bytes = std::size_t(2) << 30;

struct DownloadOptions {
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;  // replace the record's
  std::optional<long> timeout_ms;
};

// One download event as pages receive it: {"event": "Started", "data": {...}} etc.
using DownloadEventSink = std::function<void(nlohmann::ordered_json event)>;

// Downloads the record's release, reporting events, and verifies it against
// the record's public key. Returns the verified bytes.
shellkit::Result<std::string> download_release(const UpdateRecord& record, const DownloadOptions& options,
                                               const DownloadEventSink& events,
                                               const std::atomic<bool>* cancel = nullptr);

}  // namespace ormi::updates
