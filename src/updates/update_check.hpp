// The update check: asks the configured endpoints for a release manifest,
// picks the entry for this build and decides whether it is newer than the
// running version. Blocking; run it on a worker thread.
//
//   UpdaterConfig config{{"https://example.test/latest?target={{target}}&arch={{arch}}&current={{current_version}}"}, key};
//   if (auto s = validate_endpoints(config); !s) ...;            // once, when the plugin starts
//   auto found = check_for_update(config, options, "0.2.9");     // per page request
//   if (found && *found) { rid = store(**found); answer(*metadata_json(**found, rid)); }
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"
#include "updates/http_client.hpp"
#include "updates/manifest.hpp"
#include "updates/rfc3339.hpp"

namespace ormi::updates {

// The updater's settings from the configuration record.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // URL templates, tried in order
  std::string pubkey;                  // Base64 of the minisign public key file
};

// The limit for a whole check request when the page sets none: a manifest is
// small, and a feed that trickles it must not hold a worker for hours.
inline constexpr long default_check_timeout_ms = 120000;

// What a page may pass to a check. Nothing is validated until the check runs.
struct CheckOptions {
  // [name, value] pairs in the page's order; a later pair replaces an earlier
  // one of the same name (case-insensitive).
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<long> timeout_ms;
  std::optional<std::string> proxy;   // a URL
  std::optional<std::string> target;  // the one target name to look up, also {{target}}
  bool allow_downgrades = false;      // any differing version counts as newer
};

// What a successful check keeps for the later download and installation.
struct UpdateRecord {
  std::string current_version;
  std::string version;                 // normalized, without leading "v"
  std::optional<DateTime> date;        // the manifest's pub_date
  std::optional<std::string> body;     // the manifest's notes
  nlohmann::ordered_json raw_json;     // the manifest as received
  std::string download_url;
  std::string signature;
  // The chosen entry's patch from the running version, if it lists one.
  std::optional<PatchEntry> patch;
  // The target name whose entry was chosen; for a manifest without
  // `platforms`, the first name that would have been looked up.
  std::string target;
  // Every target name the check looked up: a release signed for any of them fits this shell.
  std::vector<std::string> looked_up_targets;
  Headers headers;                     // the check's headers, without the Accept it added
  std::optional<std::string> proxy;    // as serialized by the URL parser
  std::filesystem::path install_path;
  std::string pubkey;
};

// The start-up rule: every endpoint must be an https URL. Fails with "The
// configured updater endpoint must use a secure protocol like `https`." (or
// the URL parser's message for an endpoint that is no URL at all).
shellkit::Status validate_endpoints(const UpdaterConfig& config);

// APPIMAGE when set and not empty, else the executable's own path (/proc/self/exe). The
// message of a failure is the I/O error's.
shellkit::Result<std::filesystem::path> install_path();

// Whether `release` replaces `current`: any difference under the downgrade
// rule, else strictly greater (SemVer precedence, build metadata last).
bool is_newer(const Version& release, const Version& current, bool allow_downgrades);

// Runs one check. Answers a record when the manifest offers a newer release,
// none when it does not (or an endpoint answered 204), or the failure's text.
// `cancel`, when given and set from another thread, ends a running request
// with "request cancelled".
shellkit::Result<std::optional<UpdateRecord>> check_for_update(const UpdaterConfig& config, const CheckOptions& options,
                                                               std::string_view current_version,
                                                               const std::atomic<bool>* cancel = nullptr);

// The page's answer for a stored record, keys in this order: rid,
// currentVersion, version, date (RFC 3339 or null), body (or null), rawJson.
// Fails with "Failed to format date" when the date cannot be written.
shellkit::Result<nlohmann::ordered_json> metadata_json(const UpdateRecord& record, std::int64_t rid);

}  // namespace ormi::updates
