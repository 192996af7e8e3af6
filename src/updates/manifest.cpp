/*
 * Turns the body of an update feed into a checked release manifest and picks the entry that fits a
 * target. The body is first decoded into a JSON tree, with repeated keys inside release entries
 * noted during parsing, because the finished tree no longer shows them. The tree and those notes
 * are then read into a manifest that holds either a map of entries by target or one flat entry.
 * Selection works on that manifest, and a patch is looked up in the entry by version. Errors in
 * required fields fail the whole manifest, while an unusable patch is just left out.
 */
#include "updates/manifest.hpp"

#include <cstdint>
#include <set>

#include "platform/core/json_read.hpp"
#include "platform/core/log.hpp"

#include "updates/endpoint.hpp"

namespace ormi::updates {
namespace {

using Json = nlohmann::ordered_json;

// Follows the parser's position through nested containers so that repeated
// keys can be told apart by where they occur.
class RepeatedKeyWatcher {
 public:
  // Findings go to the caller's vector by reference, so they survive the parser's copying of this
  // callback; the vector must outlive the parse.
  explicit RepeatedKeyWatcher(std::vector<RepeatedEntryKey>& out) : out_(out) {}

  // Parser callback: starts push a frame, ends pop it, and each key is checked against those
  // already seen in its own frame. It returns true throughout, so it observes the parse without
  // dropping values.
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // The key that led to this container is stored with its frame, then cleared so that
        // containers nested in an array don't inherit it.
        frames_.push_back(Frame{event == Json::parse_event_t::object_start, pending_key_, {}});
        pending_key_.clear();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case Json::parse_event_t::key: {
        pending_key_ = parsed.get<std::string>();
        if (frames_.empty()) break;
        Frame& f = frames_.back();
        // A failed insert means this object already had the key. For a second "url" in
        // {"platforms": {"linux-x86_64": {...}}}, the pair recorded is "linux-x86_64" and "url".
        if (!f.keys.insert(pending_key_).second && in_release_entry()) {
          out_.push_back(RepeatedEntryKey{f.key_in_parent, pending_key_});
        }
        break;
      }
      case Json::parse_event_t::value:
        pending_key_.clear();
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool object = false;
    std::string key_in_parent;
    std::set<std::string> keys;
  };

  // The innermost frame is a value of `platforms` in the top-level object.
  bool in_release_entry() const {
    // The three frames are the root, `platforms` and the entry. Objects nested deeper, such as
    // those under `patches`, make the stack longer and don't match.
    return frames_.size() == 3 && frames_[0].object && frames_[1].object && frames_[2].object &&
           frames_[1].key_in_parent == "platforms";
  }

  std::vector<RepeatedEntryKey>& out_;
  std::vector<Frame> frames_;
  std::string pending_key_;
};

// The JSON type's name for error messages; the three number representations share one word.
const char* type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

// Builds messages such as "invalid type: number, expected a string or null for `notes`".
shellkit::Error invalid_type(std::string_view key, const Json& v, std::string_view expected) {
  return shellkit::fail("invalid type: " + std::string(type_name(v)) + ", expected " + std::string(expected) +
                        " for `" + std::string(key) + "`");
}

// An optional string: absent and null both give none.
shellkit::Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid_type(key, *it, "a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

shellkit::Result<std::string> read_url(const Json& value, std::string_view key) {
  // Must come before get_ref, which throws for a value that isn't a string.
  if (!value.is_string()) return invalid_type(key, value, "a URL string");
  auto url = parse_url(value.get_ref<const std::string&>());
  if (!url) return shellkit::fail("invalid value for `" + std::string(key) + "`: " + url.message());
  // Hands back the parser's serialization, not the manifest's own text, so later code sees the
  // normalized URL.
  return std::move(url->href);
}

// What a patch entry says applying it needs, into `patch`; false when a key
// holds a value of another type (or out of range).
bool read_patch_needs(const Json& value, PatchEntry& patch) {
  // `value` must be an object. Keys that are absent leave the patch's fields as they were; after
  // false the patch may be partly filled, and the caller discards it.
  constexpr std::size_t max_zstd_text = 32;
  if (auto format = value.find("format"); format != value.end()) {
    // A negative number isn't stored as unsigned and fails the first test. The range test precedes
    // the narrowing cast: 4294967295 is accepted, 4294967296 is not.
    if (!format->is_number_unsigned() || format->get<std::uint64_t>() > UINT32_MAX) return false;
    patch.format = static_cast<std::uint32_t>(format->get<std::uint64_t>());
  }
  if (auto zstd = value.find("zstd"); zstd != value.end()) {
    if (!zstd->is_string() || zstd->get_ref<const std::string&>().size() > max_zstd_text) return false;
    patch.zstd = zstd->get<std::string>();
  }
  if (auto level = value.find("level"); level != value.end()) {
    if (!level->is_number_integer() || level->get<std::int64_t>() < INT32_MIN || level->get<std::int64_t>() > INT32_MAX) {
      return false;
    }
    patch.level = static_cast<int>(level->get<std::int64_t>());
  }
  return true;
}

// The usable patches of a release entry's `patches` value; anything else in it
// is left out (see manifest.hpp).
std::vector<std::pair<Version, PatchEntry>> read_patches(const Json& entry) {
  // Each unusable item is skipped with `continue` and no error, so a bad patch costs only itself
  // and the entry's full download stays available.
  std::vector<std::pair<Version, PatchEntry>> out;
  auto patches = entry.find("patches");
  if (patches == entry.end() || !patches->is_object()) return out;
  for (const auto& [from, value] : patches->items()) {
    std::string_view text = from;
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    auto version = parse_version(text);
    if (!version || !value.is_object()) continue;
    auto url = value.find("url");
    auto sig = value.find("signature");
    if (url == value.end() || sig == value.end() || !sig->is_string()) continue;
    auto parsed = read_url(*url, "url");
    if (!parsed) continue;
    PatchEntry patch{std::move(*parsed), sig->get<std::string>()};
    if (!read_patch_needs(value, patch)) continue;
    bool seen = false;
    // Keys that differ as text can name one version: "v1.2.0" and "1.2.0" both parse as 1.2.0. The
    // first usable one wins; since this test comes last, a malformed earlier item doesn't block a
    // good later one.
    for (const auto& known : out) seen = seen || known.first == *version;
    if (seen) continue;
    out.emplace_back(std::move(*version), std::move(patch));
  }
  return out;
}

// Strict about `url` and `signature`, where null counts as a wrong type, but lenient about
// `patches`. `target` serves only the error messages.
shellkit::Result<ReleaseEntry> read_entry(const std::string& target, const Json& value) {
  if (!value.is_object()) return invalid_type("platforms." + target, value, "an object");
  ReleaseEntry entry;
  auto url = value.find("url");
  if (url == value.end()) return shellkit::fail("missing field `url` in `platforms." + target + "`");
  auto parsed = TRY(read_url(*url, "url"));
  entry.url = std::move(parsed);
  auto sig = value.find("signature");
  if (sig == value.end()) return shellkit::fail("missing field `signature` in `platforms." + target + "`");
  if (!sig->is_string()) return invalid_type("signature", *sig, "a string");
  entry.signature = sig->get<std::string>();
  entry.patches = read_patches(value);
  return entry;
}

}  // namespace

shellkit::Result<JsonDocument> decode_json_body(std::string_view body) {
  // The nesting is measured over the text first, without recursion: the
  // parser, the copies of the tree and its serialization all recurse, so a
  // deep body must never become a tree.
  const shellkit::JsonLimits limits;
  if (shellkit::json_nesting_depth(body, limits.max_depth) > limits.max_depth) {
    return shellkit::fail("error decoding response body: nested deeper than " + std::to_string(limits.max_depth) +
                          " levels");
  }
  JsonDocument doc;
  try {
    // The watcher fills `doc.repeated_entry_keys` while the tree is being built. If parsing
    // throws, the partly filled document is dropped with the error.
    doc.value = Json::parse(body, RepeatedKeyWatcher(doc.repeated_entry_keys));
  } catch (const Json::exception& e) {
    return shellkit::fail(std::string("error decoding response body: ") + e.what());
  }
  return doc;
}

namespace {

// `version` (or, in older feeds, `name`), with any leading "v"s dropped.
shellkit::Status read_version(const Json& root, Manifest& m) {
  auto version = root.find("version");
  const char* version_key = "version";
  // `name` is consulted only when `version` is absent. A `version` that is present but null or
  // malformed fails instead of falling back.
  if (version == root.end()) {
    version = root.find("name");
    version_key = "name";
  }
  if (version == root.end()) return shellkit::fail("missing field `version`");
  if (!version->is_string()) return invalid_type(version_key, *version, "a version string");
  std::string_view text = version->get_ref<const std::string&>();
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  auto parsed = parse_version(text);
  if (!parsed) return shellkit::fail("invalid value for `" + std::string(version_key) + "`: " + parsed.message());
  m.version = std::move(*parsed);
  // Keeps the text without its leading "v"s: "v1.4.0" is stored as "1.4.0".
  m.version_text = std::string(text);
  return {};
}

// The optional `notes` and `pub_date`.
shellkit::Status read_notes_and_date(const Json& root, Manifest& m) {
  auto notes = TRY(optional_string(root, "notes"));
  m.notes = std::move(notes);
  auto date = TRY(optional_string(root, "pub_date"));
  if (date) {
    auto when = parse_rfc3339(*date);
    // A date that is present must parse, or the whole manifest is refused; absent and null both
    // leave `pub_date` unset.
    if (!when) return shellkit::fail("invalid value for `pub_date`: " + when.message());
    m.pub_date = *when;
  }
  return {};
}

shellkit::Result<std::map<std::string, ReleaseEntry>> read_platforms(const Json& platforms) {
  if (!platforms.is_object()) return invalid_type("platforms", platforms, "an object of release entries");
  std::map<std::string, ReleaseEntry> entries;
  for (const auto& [target, value] : platforms.items()) {
    // One malformed entry fails the read, even when it belongs to a target this build would not
    // select.
    auto entry = TRY(read_entry(target, value));
    entries.emplace(target, std::move(entry));
  }
  return entries;
}

// A manifest without `platforms` is one release entry at its top level.
shellkit::Result<ReleaseEntry> read_flat_entry(const Json& root) {
  ReleaseEntry entry;
  auto url = root.find("url");
  // Null counts as not set here, unlike in an entry under `platforms`, where it is reported as an
  // invalid type.
  if (url == root.end() || url->is_null()) return shellkit::fail("the `url` field was not set on the updater response");
  auto parsed_url = TRY(read_url(*url, "url"));
  entry.url = std::move(parsed_url);
  auto sig = root.find("signature");
  if (sig == root.end() || sig->is_null()) {
    return shellkit::fail("the `signature` field was not set on the updater response");
  }
  if (!sig->is_string()) return invalid_type("signature", *sig, "a string");
  entry.signature = sig->get<std::string>();
  entry.patches = read_patches(root);
  return entry;
}

}  // namespace

shellkit::Result<Manifest> read_manifest(const JsonDocument& document) {
  const Json& root = document.value;
  if (!root.is_object()) return shellkit::fail("invalid type: " + std::string(type_name(root)) + ", expected a release manifest object");
  // Works from the list gathered during parsing. Repeats of `url` or `signature` are refused
  // because they leave open which value counts; other repeated keys don't fail the read.
  for (const RepeatedEntryKey& r : document.repeated_entry_keys) {
    if (r.key == "url" || r.key == "signature") {
      return shellkit::fail("duplicate field `" + r.key + "` in `platforms." + r.target + "`");
    }
  }

  Manifest m;
  m.raw = root;
  TRY(read_version(root, m));
  TRY(read_notes_and_date(root, m));
  // The key's presence decides the form, whatever its value: `platforms` set to null is a type
  // error, not a flat manifest. A successful read therefore sets exactly one of `platforms` and
  // `flat`, which select_entry relies on.
  if (auto platforms = root.find("platforms"); platforms != root.end()) {
    auto entries = TRY(read_platforms(*platforms));
    m.platforms = std::move(entries);
  } else {
    auto entry = TRY(read_flat_entry(root));
    m.flat = std::move(entry);
  }
  return m;
}

// The first match is the only one, as read_patches keeps a single patch per version. None means
// the entry offers no usable patch from `version`.
std::optional<PatchEntry> patch_from(const ReleaseEntry& entry, const Version& version) {
  for (const auto& [from, patch] : entry.patches) {
    if (from == version) return patch;
  }
  return std::nullopt;
}

shellkit::Result<SelectedEntry> select_entry(const Manifest& manifest, const std::optional<std::string>& target,
                                             const std::vector<std::string>& candidates) {
  if (!manifest.platforms) {
    // A flat manifest names no targets, so its entry is returned unconditionally, labelled with
    // the explicit target, else the first candidate, else an empty name. `flat` must be set when
    // `platforms` is not.
    return SelectedEntry{target ? *target : (candidates.empty() ? std::string() : candidates.front()), *manifest.flat};
  }
  // An explicit target is looked up alone, with no fallback to the candidates.
  if (target) {
    auto it = manifest.platforms->find(*target);
    if (it == manifest.platforms->end()) {
      return shellkit::fail("the platform `" + *target + "` was not found in the response `platforms` object");
    }
    return SelectedEntry{it->first, it->second};
  }
  // Order is preference: with "linux-x86_64-deb" before "linux-x86_64", the package-specific entry
  // wins when both exist, and the general one is used when it is alone.
  for (const std::string& name : candidates) {
    shellkit::log::debug("Searching for updater target '" + name + "' in release data");
    if (auto it = manifest.platforms->find(name); it != manifest.platforms->end()) return SelectedEntry{name, it->second};
  }
  std::string list = "[";
  // Quotes and joins the names, giving for example ["linux-x86_64-deb", "linux-x86_64"]; without
  // candidates the list is [].
  for (std::size_t i = 0; i < candidates.size(); ++i) list += (i ? ", \"" : "\"") + candidates[i] + "\"";
  list += "]";
  return shellkit::fail("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

// A one-line summary. Notes appear only as a byte count and signatures are left out, which keeps
// long text from the feed out of the result.
std::string describe(const Manifest& m) {
  std::string out = "{version: " + m.version_text;
  if (m.pub_date) {
    auto text = format_rfc3339(*m.pub_date);
    // A date that can't be formatted shows as "?", so the summary itself cannot fail on it.
    out += ", pub_date: " + (text ? *text : std::string("?"));
  }
  if (m.notes) out += ", notes: " + std::to_string(m.notes->size()) + " bytes";
  if (m.platforms) {
    out += ", platforms: [";
    bool first = true;
    for (const auto& [target, entry] : *m.platforms) {
      out += (first ? "" : ", ") + target + " -> " + entry.url;
      first = false;
    }
    out += "]";
  } else if (m.flat) {
    out += ", url: " + m.flat->url;
  }
  return out + "}";
}

}  // namespace ormi::updates
