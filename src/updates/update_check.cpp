#include "updates/update_check.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/core/log.hpp"
#include "updates/endpoint.hpp"
#include "updates/manifest.hpp"

namespace ormi::updates {
namespace {

namespace log = shellkit::log;

bool is_success(long status) { return status >= 200 && status < 300; }

// What asking one endpoint came to.
struct EndpointAnswer {
  enum class Kind { transport_failure, no_content, manifest, invalid_manifest, unsuccessful } kind;
  std::string error;  // transport_failure, invalid_manifest
  std::optional<Manifest> manifest;
};

// Asks one endpoint. A failure of the whole check (body not readable as JSON)
// is the Result's error; everything that lets the check go on is an answer.
shellkit::Result<EndpointAnswer> ask_endpoint(const HttpRequest& request) {
  using Kind = EndpointAnswer::Kind;
  std::optional<HttpHead> head;
  std::string body;
  bool too_large = false;
  const std::size_t limit = manifest_body_limit;

  StreamHandlers handlers;
  handlers.on_head = [&](const HttpHead& h) {
    head = h;
    // Only a 2xx answer other than 204 has a body worth reading.
    if (!is_success(h.status) || h.status == 204) return false;
    auto length = content_length(h.headers);
    too_large = length && *length > limit;
    return !too_large;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (chunk.size() > limit - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };

  auto result = get_streaming(request, handlers);
  if (!head) {
    return EndpointAnswer{Kind::transport_failure, result ? std::string("no response") : result.message(), std::nullopt};
  }
  if (head->status == 204) return EndpointAnswer{Kind::no_content, {}, std::nullopt};
  if (!is_success(head->status)) return EndpointAnswer{Kind::unsuccessful, {}, std::nullopt};

  // A 2xx answer whose body cannot be read ends the check.
  if (too_large) return shellkit::fail("response body exceeds the limit of " + std::to_string(limit) + " bytes");
  if (!result) return result.error();
  auto document = TRY(decode_json_body(body));
  if (log::enabled(log::Level::debug)) log::debug("update response: " + document.value.dump());
  auto manifest = read_manifest(document);
  if (!manifest) return EndpointAnswer{Kind::invalid_manifest, manifest.message(), std::nullopt};
  return EndpointAnswer{Kind::manifest, {}, std::move(*manifest)};
}

}  // namespace

shellkit::Status validate_endpoints(const UpdaterConfig& config) {
  for (const std::string& endpoint : config.endpoints) {
    auto url = TRY(parse_url(endpoint));
    if (url.scheme != "https") {
      return shellkit::fail("The configured updater endpoint must use a secure protocol like `https`.");
    }
  }
  return {};
}

shellkit::Result<std::filesystem::path> install_path() {
  // An empty value names no file: it counts as unset, as it does for a restart.
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && *appimage) return std::filesystem::path(appimage);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return shellkit::fail(ec.message());
  return exe;
}

bool is_newer(const Version& release, const Version& current, bool allow_downgrades) {
  if (allow_downgrades) return release != current;
  return release > current;
}

namespace {

// The check's request without its URL: the page's headers (validated) or none, an Accept of
// JSON unless given, the page's proxy (a valid URL) and timeout.
shellkit::Result<HttpRequest> check_request(const CheckOptions& options, const std::atomic<bool>* cancel) {
  HttpRequest request;
  for (const auto& [name, value] : options.headers) {
    TRY(validate_header(name, value));
    set_header(request.headers, name, value);
  }
  if (options.proxy) {
    auto url = TRY(parse_url(*options.proxy));
    request.proxy = std::move(url.href);
  }
  request.timeout_ms = options.timeout_ms ? options.timeout_ms : default_check_timeout_ms;
  request.cancel = cancel;
  return request;
}

// Asks the endpoints in order until one answers with a manifest (or with 204: none, no
// update). A transport failure or an invalid manifest of the last endpoint asked is the
// check's failure, unless a later endpoint answered.
shellkit::Result<std::optional<Manifest>> fetch_manifest(const UpdaterConfig& config, HttpRequest request,
                                                         const EndpointValues& values, const std::atomic<bool>* cancel) {
  if (!find_header(request.headers, "accept")) request.headers.push_back(Header{"Accept", "application/json"});
  std::optional<std::string> remembered;
  for (const std::string& endpoint : config.endpoints) {
    auto url = TRY(parse_url(substitute_endpoint(endpoint, values)));
    log::debug("checking for updates " + url.href);
    request.url = url.href;

    auto answer = TRY(ask_endpoint(request));
    using Kind = EndpointAnswer::Kind;
    switch (answer.kind) {
      case Kind::transport_failure:
        log::error("failed to check for updates: " + answer.error);
        if (cancel && cancel->load()) return shellkit::fail(answer.error);
        remembered = answer.error;
        continue;
      case Kind::no_content:
        log::debug("update endpoint returned 204 No Content");
        return std::optional<Manifest>();
      case Kind::invalid_manifest:
        log::error("failed to deserialize update response: " + answer.error);
        remembered = answer.error;
        continue;
      case Kind::unsuccessful:
        log::error("update endpoint did not respond with a successful status code");
        continue;
      case Kind::manifest:
        log::debug("parsed release response " + describe(*answer.manifest));
        return std::move(answer.manifest);
    }
  }
  if (remembered) return shellkit::fail(*remembered);
  return shellkit::fail("Could not fetch a valid release JSON from the remote");
}

// The record of the update to `manifest`'s release through its entry `entry`.
UpdateRecord update_record(Manifest& manifest, SelectedEntry& entry, const Version& current,
                           std::string_view current_version, HttpRequest request, std::filesystem::path path,
                           std::vector<std::string> looked_up, const UpdaterConfig& config) {
  UpdateRecord record;
  record.current_version = std::string(current_version);
  record.version = manifest.version_text;
  record.date = manifest.pub_date;
  record.body = manifest.notes;
  record.raw_json = std::move(manifest.raw);
  record.download_url = std::move(entry.entry.url);
  record.signature = std::move(entry.entry.signature);
  record.patch = patch_from(entry.entry, current);
  record.target = std::move(entry.target);
  record.looked_up_targets = std::move(looked_up);
  record.headers = std::move(request.headers);
  record.proxy = std::move(request.proxy);
  record.install_path = std::move(path);
  record.pubkey = config.pubkey;
  return record;
}

}  // namespace

shellkit::Result<std::optional<UpdateRecord>> check_for_update(const UpdaterConfig& config, const CheckOptions& options,
                                                               std::string_view current_version,
                                                               const std::atomic<bool>* cancel) {
  auto current = parse_version(current_version);
  if (!current) return shellkit::fail("invalid current version: " + current.message());
  auto request = TRY(check_request(options, cancel));
  if (config.endpoints.empty()) return shellkit::fail("Updater does not have any endpoints set.");
  auto path = TRY(install_path());

  EndpointValues values{std::string(current_version), options.target.value_or(std::string(os_name())),
                        std::string(arch_name()), std::string(package_kind())};
  auto manifest = TRY(fetch_manifest(config, request, values, cancel));
  if (!manifest) return std::optional<UpdateRecord>();

  bool newer = is_newer(manifest->version, *current, options.allow_downgrades);
  // The entry is chosen (and a missing one reported) whether or not the
  // release is newer.
  auto looked_up = target_names(options.target);
  auto entry = TRY(select_entry(*manifest, options.target, looked_up));
  if (!newer) return std::optional<UpdateRecord>();
  return std::optional<UpdateRecord>(update_record(*manifest, entry, *current, current_version, std::move(request),
                                                   std::move(path), std::move(looked_up), config));
}

shellkit::Result<nlohmann::ordered_json> metadata_json(const UpdateRecord& record, std::int64_t rid) {
  nlohmann::ordered_json date = nullptr;
  if (record.date) {
    auto text = format_rfc3339(*record.date);
    if (!text) return shellkit::fail("Failed to format date");
    date = *text;
  }
  nlohmann::ordered_json out;
  out["rid"] = rid;
  out["currentVersion"] = record.current_version;
  out["version"] = record.version;
  out["date"] = std::move(date);
  out["body"] = record.body ? nlohmann::ordered_json(*record.body) : nlohmann::ordered_json(nullptr);
  out["rawJson"] = record.raw_json;
  return out;
}

}  // namespace ormi::updates
