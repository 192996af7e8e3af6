// The release manifest that an update endpoint answers with.
//
//   {"version": "1.2.0", "notes": "...", "pub_date": "2024-05-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
//
// or, without `platforms`, `url` and `signature` at the top level. Keys not
// listed here are ignored.
//
// A release entry may also list patches that rebuild its file from an earlier
// release, keyed by the version they start from, with what applying one needs:
// its format version, and the libzstd and level that made it (the shell
// compresses the changed blocks again at that level, which gives the release's
// bytes only with the same libzstd; level 0: nothing is compressed again):
//
//   "patches": {"1.1.0": {"url": "https://...", "signature": "...",
//                         "format": 3, "zstd": "1.5.4", "level": 3}}
//
// The list is an offer, never a requirement: a `patches` value of another
// shape, a key that is no SemVer version and an entry without a usable `url`
// or a string `signature`, or with a `format`, `zstd` or `level` of another
// type, are left out, and the full file is downloaded instead.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"
#include "platform/core/semver.hpp"
#include "updates/rfc3339.hpp"

namespace ormi::updates {

// Release versions are the platform's SemVer versions.
using shellkit::compare_build;
using shellkit::compare_precedence;
using shellkit::parse_version;
using shellkit::Version;

// A key that occurred more than once in one release entry (the JSON value
// keeps only its last occurrence).
struct RepeatedEntryKey {
  std::string target;
  std::string key;
};

// A response body read as JSON, in its own key order, with what the reader
// noticed that the JSON value no longer shows.
struct JsonDocument {
  nlohmann::ordered_json value;
  std::vector<RepeatedEntryKey> repeated_entry_keys;
};

// Reads `body` as JSON. The message of a failure is the JSON reader's.
shellkit::Result<JsonDocument> decode_json_body(std::string_view body);

// A patch from one earlier release to this one (an ORMI delta, see
// delta_format.hpp).
struct PatchEntry {
  std::string url;  // as serialized by the URL parser
  std::string signature;  // Base64 of the patch file's minisign signature file
  // What the feed says applying it needs (none: it does not say).
  std::optional<std::uint32_t> format;
  std::optional<std::string> zstd;  // the libzstd version that made it, "1.5.4"
  std::optional<int> level;
};

struct ReleaseEntry {
  std::string url;  // as serialized by the URL parser
  std::string signature;
  // The usable patches by the version they start from, as parsed (so "v1.0.0"
  // and "1.0.0" name the same version; the first of such spellings counts).
  std::vector<std::pair<Version, PatchEntry>> patches;
};

// The patch of `entry` that starts from `version`, if it lists one.
std::optional<PatchEntry> patch_from(const ReleaseEntry& entry, const Version& version);

struct Manifest {
  Version version;
  std::string version_text;  // normalized: leading "v"s removed
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // Exactly one of the two is set: the `platforms` entries by target name, or
  // the top-level `url` and `signature` of a manifest without `platforms`.
  std::optional<std::map<std::string, ReleaseEntry>> platforms;
  std::optional<ReleaseEntry> flat;
  nlohmann::ordered_json raw;  // the manifest object exactly as parsed
};

// Validates a decoded body as a release manifest. The message names the
// first fault, e.g. "missing field `version`", "invalid value for `pub_date`:
// ...", "the `url` field was not set on the updater response".
shellkit::Result<Manifest> read_manifest(const JsonDocument& document);

struct SelectedEntry {
  std::string target;
  ReleaseEntry entry;
};

// The release entry for this build. A manifest without `platforms` supplies
// its top-level entry (named after the first candidate). With an explicit
// `target` only that name is looked up; otherwise `candidates` are tried in
// order. Fails with the "the platform `...` was not found ..." or "None of
// the fallback platforms `[...]` were found ..." texts.
shellkit::Result<SelectedEntry> select_entry(const Manifest& manifest, const std::optional<std::string>& target,
                                             const std::vector<std::string>& candidates);

// A one-line description for logs: version, date, notes length and targets.
std::string describe(const Manifest& manifest);

}  // namespace ormi::updates
