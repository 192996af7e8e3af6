#include "updates/download.hpp"

#include <new>

#include "updates/http_client.hpp"
#include "updates/minisign.hpp"
#include "updates/release_identity.hpp"

namespace ormi::updates {

shellkit::Result<std::string> download_release(const UpdateRecord& record, const DownloadOptions& options,
                                               const DownloadEventSink& events, const std::atomic<bool>* cancel) {
  // The signature protects the file, not how it travels; still, a release is
  // fetched over TLS only, as its redirects are.
  if (record.download_url.rfind("https:", 0) != 0) return shellkit::fail(std::string(insecure_download_url));

  HttpRequest request;
  request.url = record.download_url;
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

  // The buffer grows with what has arrived; the announced length only goes
  // into the Started event, so a server cannot make the shell reserve memory
  // for bytes it never sends.
  std::string body;
  std::optional<std::uint64_t> length;
  bool started = false;
  std::optional<std::string> failure;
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
    if (body.size() + chunk.size() > max_release_bytes) {
      failure = "the release is larger than " + std::to_string(max_release_bytes) + " bytes";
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
  events(nlohmann::ordered_json{{"event", "Finished"}});
  auto comment = verify_release(body, record.signature, record.pubkey);
  if (!comment) return comment.error();
  if (auto same = check_release_identity(*comment, record.version, record.target, record.looked_up_targets); !same) return same.error();
  return body;
}

}  // namespace ormi::updates
