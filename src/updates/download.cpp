#include "updates/download.hpp"

#include <algorithm>
#include <new>

#include "platform/core/log.hpp"
#include "updates/appimage_installer.hpp"
#include "updates/delta_compat.hpp"
#include "updates/delta_format.hpp"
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
      TRY(validate_header(name, value));
      request.headers.push_back({name, value});
    }
  } else {
    request.headers = record.headers;
  }
  if (!find_header(request.headers, "Accept")) request.headers.push_back({"Accept", "application/octet-stream"});
  return request;
}

// A new file for a download, where the record's installation can take it.
shellkit::Result<ReleaseFile> new_release_file(const UpdateRecord& record) {
  return ReleaseFile::create(download_dirs(record.install_path, temp_environment_from_process()));
}

// GETs `url` into `into` (finished afterwards). With `events`, the response's length is
// announced and every chunk counted as it is written. `what` names the file in the failure of
// a body beyond `limit`.
shellkit::Status fetch(HttpRequest request, std::string url, std::size_t limit, std::string_view what,
                       ReleaseFile& into, DownloadEvents* events) {
  request.url = std::move(url);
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
    const auto length = content_length(head.headers);
    if (length && *length > limit) {
      failure = too_large();
      return false;
    }
    if (events) events->announce(length);
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (chunk.size() > limit - std::min<std::uint64_t>(limit, into.size())) {
      failure = too_large();
      return false;
    }
    // This runs inside libcurl's callback, which no exception may cross.
    try {
      if (auto written = into.write(chunk); !written) {
        failure = written.message();
        return false;
      }
      if (events) events->advance(chunk.size());
    } catch (const std::bad_alloc&) {
      failure = std::string(release_out_of_memory);
      return false;
    }
    return true;
  };
  handlers.on_tick = [&] {
    try {
      if (events) events->tick();
    } catch (const std::bad_alloc&) {
    }
  };
  auto result = TRY(get_streaming(request, handlers));
  if (failure) return shellkit::fail(*failure);
  if (!result.complete) return shellkit::fail("request cancelled");
  return into.finish();
}

// The release's own check: its signature, the version and target its trusted comment names,
// and that it is no patch.
shellkit::Status verify_as_release(const ReleaseFile& file, const UpdateRecord& record) {
  auto comment = TRY(verify_release(file.signed_file(), record.signature, record.pubkey));
  if (auto same = check_release_identity(comment, record.version, record.target, record.looked_up_targets); !same) {
    return same;
  }
  if (delta::is_delta(file.head())) return shellkit::fail(std::string(not_an_appimage));
  return {};
}

// The release rebuilt from the record's patch and the file at the install path, verified as
// a downloaded release is.
shellkit::Result<ReleaseFile> download_patched(const UpdateRecord& record, const HttpRequest& request,
                                               DownloadEvents& events, const std::atomic<bool>* cancel) {
  const PatchEntry& patch_entry = *record.patch;
  if (!is_https(patch_entry.url)) return shellkit::fail("the patch URL is not https");
  auto base = TRY(BaseFile::open(record.install_path, max_release_bytes));
  auto patch = TRY(new_release_file(record));
  // A patch larger than the file it starts from saves too little to be worth rebuilding.
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(base.size(), max_patch_bytes));
  TRY(fetch(request, patch_entry.url, limit, "patch", patch, nullptr));
  auto comment = TRY(verify_release(patch.signed_file(), patch_entry.signature, record.pubkey));
  if (auto same = check_patch_identity(comment, record.current_version, record.version, record.target,
                                       record.looked_up_targets);
      !same) {
    return same.error();
  }
  auto patch_bytes = TRY(patch.content());

  auto rebuilt = TRY(new_release_file(record));
  RebuildSink sink;
  sink.begin = [&](std::uint64_t size) -> shellkit::Status {
    events.announce(size);
    return {};
  };
  sink.write = [&](std::string_view chunk) -> shellkit::Status {
    if (cancel && cancel->load()) return shellkit::fail("request cancelled");
    if (auto written = rebuilt.write(chunk); !written) return written;
    events.advance(chunk.size());
    return {};
  };
  if (auto applied = apply_patch(base, patch_bytes, PatchLimits{max_release_bytes, max_patch_window_log}, sink);
      !applied) {
    return applied.error();
  }
  TRY(rebuilt.finish());
  if (auto valid = verify_as_release(rebuilt, record); !valid) {
    return shellkit::fail("the rebuilt release does not verify: " + valid.message());
  }
  return rebuilt;
}

}  // namespace

DownloadEvents::DownloadEvents(DownloadEventSink sink)
    : sink_(std::move(sink)), last_sent_(std::chrono::steady_clock::now()) {}

void DownloadEvents::announce(std::optional<std::uint64_t> length) {
  if (!started_) length_ = length;
}

void DownloadEvents::new_road() { road_ = 0; }

void DownloadEvents::advance(std::uint64_t n) {
  road_ += n;
  send_pending(false);
}

void DownloadEvents::tick() { send_pending(false); }

void DownloadEvents::finish() {
  send_pending(true);
  sink_(nlohmann::ordered_json{{"event", "Finished"}});
}

void DownloadEvents::send_pending(bool now) {
  const std::uint64_t ready = length_ ? std::min(road_, *length_) : road_;
  if (ready <= shown_) return;
  const std::uint64_t pending = ready - shown_;
  const auto at = std::chrono::steady_clock::now();
  if (!now && started_ && pending < progress_bytes && at - last_sent_ < progress_interval) return;
  if (!started_) {
    started_ = true;
    nlohmann::ordered_json started = {{"event", "Started"}, {"data", {{"contentLength", nullptr}}}};
    if (length_) started["data"]["contentLength"] = *length_;
    sink_(std::move(started));
  }
  sink_(nlohmann::ordered_json{{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});
  shown_ = ready;
  last_sent_ = at;
}

bool patch_road(const UpdateRecord& record) {
  return record.patch && take_patch(*record.patch, record.current_version, record.version);
}

shellkit::Result<ReleaseFile> download_release(const UpdateRecord& record, const DownloadOptions& options,
                                               const DownloadEventSink& sink, const std::atomic<bool>* cancel) {
  // The signature protects the file, not how it travels; still, a release is
  // fetched over TLS only, as its redirects are.
  if (!is_https(record.download_url)) return shellkit::fail(std::string(insecure_download_url));
  auto request = TRY(base_request(record, options, cancel));
  DownloadEvents events(sink);

  if (patch_road(record)) {
    // Whatever goes wrong on the way through the patch, the whole release is downloaded
    // next, unless the page went away.
    shellkit::Result<ReleaseFile> rebuilt = shellkit::fail(std::string(release_out_of_memory));
    try {
      rebuilt = download_patched(record, request, events, cancel);
    } catch (const std::bad_alloc&) {
    }
    if (rebuilt) {
      events.finish();
      return rebuilt;
    }
    if (cancel && cancel->load()) return rebuilt.error();
    shellkit::log::warning("the patch from " + record.current_version + " to " + record.version +
                           " cannot be used (" + rebuilt.message() + "); downloading the whole release");
    events.new_road();
  }

  auto file = TRY(new_release_file(record));
  if (auto fetched = fetch(request, record.download_url, max_release_bytes, "release", file, &events); !fetched) {
    return fetched.error();
  }
  events.finish();
  TRY(verify_as_release(file, record));
  return file;
}

}  // namespace ormi::updates
