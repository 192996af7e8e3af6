#include "updates/download.hpp"

#include <new>

#include "platform/log.hpp"
#include "updates/delta_compat.hpp"
#include "updates/delta_patch.hpp"
#include "updates/http_client.hpp"
#include "updates/minisign.hpp"
#include "updates/release_identity.hpp"

namespace ormi::updates {
namespace {

bool is_https(std::string_view url) { return url.rfind("https:", 0) == 0; }

// The request both a patch and the release go out with: the page's headers or the check's,
// the record's proxy, the page's timeout.
shellkit::Result<HttpRequest> base_request(const UpdateRecord& record, const DownloadOptions& options,
                                           const std::atomic<bool>* cancel) {
  HttpRequest request;
  request.proxy = record.proxy;
  request.timeout_ms = options.timeout_ms;
  request.cancel = cancel;
  if (options.headers) {
    // Given headers replace the check's entirely; every pair is kept in order.
    for (const auto& [name, value] : *options.headers) {
      if (auto valid = validate_header(name, value); !valid) return valid.error();
      request.headers.push_back({name, value});
    }
  } else {
    request.headers = record.headers;
  }
  if (!find_header(request.headers, "Accept")) request.headers.push_back({"Accept", "application/octet-stream"});
  return request;
}

// GETs `url` into memory, sending Started before the first chunk and Progress for each.
// `what` names the file in the failure of a body beyond `limit`.
shellkit::Result<std::string> fetch(HttpRequest request, std::string url, std::size_t limit, std::string_view what,
                                    const DownloadEventSink& events) {
  request.url = std::move(url);
  // The buffer grows with what has arrived; the announced length only goes
  // into the Started event, so a server cannot make the shell reserve memory
  // for bytes it never sends.
  std::string body;
  std::optional<std::uint64_t> length;
  bool started = false;
  std::optional<std::string> failure;
  const auto too_large = [&] {
    return "the " + std::string(what) + " is larger than " + std::to_string(limit) + " bytes";
  };
  StreamHandlers handlers;
  handlers.on_head = [&](const HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      failure = "`Download request failed with status: " + std::to_string(head.status) + " " + head.reason + "`";
      return false;
    }
    length = content_length(head.headers);
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > limit) {
      failure = too_large();
      return false;
    }
    if (!started) {
      started = true;
      nlohmann::ordered_json started_event = {{"event", "Started"}, {"data", {{"contentLength", nullptr}}}};
      if (length) started_event["data"]["contentLength"] = *length;
      events(std::move(started_event));
    }
    events(nlohmann::ordered_json{{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
    // This runs inside libcurl's callback, which no exception may cross.
    try {
      body.append(chunk);
    } catch (const std::bad_alloc&) {
      failure = std::string(release_out_of_memory);
      return false;
    }
    return true;
  };
  auto result = get_streaming(request, handlers);
  if (!result) return result.error();
  if (failure) return shellkit::fail(*failure);
  if (!result->complete) return shellkit::fail("request cancelled");
  return body;
}

// The release's own check: its signature, and the version and target its trusted comment names.
shellkit::Status verify_as_release(std::string_view bytes, const UpdateRecord& record) {
  auto comment = verify_release(bytes, record.signature, record.pubkey);
  if (!comment) return comment.error();
  return check_release_identity(*comment, record.version, record.target, record.looked_up_targets);
}

// The release rebuilt from the record's patch and the file at the install path, verified as
// a downloaded release is.
shellkit::Result<std::string> download_patched(const UpdateRecord& record, const HttpRequest& request,
                                               const DownloadEventSink& events) {
  const PatchEntry& patch_entry = *record.patch;
  if (!is_https(patch_entry.url)) return shellkit::fail("the patch URL is not https");
  auto base = BaseFile::open(record.install_path, max_release_bytes);
  if (!base) return base.error();
  // A patch larger than the file it starts from saves too little to be worth rebuilding.
  auto patch = fetch(request, patch_entry.url, std::min<std::size_t>(base->size(), max_patch_bytes), "patch", events);
  if (!patch) return patch.error();
  auto comment = verify_release(*patch, patch_entry.signature, record.pubkey);
  if (!comment) return comment.error();
  if (auto same = check_patch_identity(*comment, record.current_version, record.version, record.target,
                                       record.looked_up_targets);
      !same) {
    return same.error();
  }
  auto rebuilt = apply_patch(*base, *patch, PatchLimits{max_release_bytes, max_patch_window_log});
  if (!rebuilt) return rebuilt.error();
  if (auto valid = verify_as_release(*rebuilt, record); !valid) {
    return shellkit::fail("the rebuilt release does not verify: " + valid.message());
  }
  return rebuilt;
}

}  // namespace

shellkit::Result<std::string> download_release(const UpdateRecord& record, const DownloadOptions& options,
                                               const DownloadEventSink& events, const std::atomic<bool>* cancel) {
  // The signature protects the file, not how it travels; still, a release is
  // fetched over TLS only, as its redirects are.
  if (!is_https(record.download_url)) return shellkit::fail(std::string(insecure_download_url));
  auto request = base_request(record, options, cancel);
  if (!request) return request.error();

  if (record.patch && take_patch(*record.patch, record.current_version, record.version)) {
    // Whatever goes wrong on the way through the patch, the whole release is downloaded
    // next, unless the page went away.
    shellkit::Result<std::string> rebuilt = shellkit::fail(std::string(release_out_of_memory));
    try {
      rebuilt = download_patched(record, *request, events);
    } catch (const std::bad_alloc&) {
    }
    if (rebuilt) {
      events(nlohmann::ordered_json{{"event", "Finished"}});
      return rebuilt;
    }
    if (cancel && cancel->load()) return rebuilt.error();
    shellkit::log::warning("the patch from " + record.current_version + " to " + record.version +
                           " cannot be used (" + rebuilt.message() + "); downloading the whole release");
  }

  auto body = fetch(*request, record.download_url, max_release_bytes, "release", events);
  if (!body) return body.error();
  events(nlohmann::ordered_json{{"event", "Finished"}});
  if (auto valid = verify_as_release(*body, record); !valid) return valid.error();
  return body;
}

}  // namespace ormi::updates
