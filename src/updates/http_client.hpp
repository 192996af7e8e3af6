// A small blocking HTTPS client on libcurl (through the HTTP module, loaded on
// the first request: http_module.hpp), shared by the update check and the
// release download. Every call makes its own connection on the calling thread;
// call it from a worker, never from the main loop.
//
// Transport policy, the same for every request:
// - TLS peer and host name are verified against the trust store named by
//   SSL_CERT_FILE (default "/etc/ssl/certs/ca-certificates.crt") and
//   SSL_CERT_DIR (default "/etc/ssl/certs"), read at each request; the process
//   environment is never changed. The same store verifies an https proxy.
//   Non-release builds also trust the development certificate for the service
//   host (config/dev_trust.hpp).
// - The request URL may be http or https; redirects are followed (at most 10)
//   to https URLs only, so a redirect cannot downgrade to plain HTTP or reach
//   another protocol.
// - A proxy given in the request is used for it. Without one, the desktop's
//   proxy for the URL (GIO's resolver, updates/proxy_resolver.hpp), and where
//   the desktop has no answer libcurl's own environment rules (http_proxy,
//   https_proxy, all_proxy). The environment's no_proxy always applies.
// - Every request gives up when connecting (TCP, TLS and proxy handshakes) takes
//   longer than `connect_timeout_ms`, or when fewer than `low_speed_bytes`
//   bytes per second arrive over `low_speed_seconds` (a peer that accepts and
//   then stays silent, before or during the body). A request's own
//   `timeout_ms` limits the whole transfer on top of these.
// - No signals are used (safe in threaded programs); bodies are not decoded
//   (no Accept-Encoding is sent unless the caller adds one).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace ormi::updates {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// A header name must be an HTTP token ("invalid HTTP header name"); a value
// may hold visible ASCII, spaces and tabs ("failed to parse header value").
shellkit::Status validate_header(std::string_view name, std::string_view value);

// Whether two header names are the same: ASCII letters compare case-insensitively.
bool same_header_name(std::string_view a, std::string_view b);

// Header-list helpers; names compare case-insensitively.
// Sets `name`: replaces the first header of that name in place (dropping any
// later duplicates) or appends it.
void set_header(Headers& headers, std::string name, std::string value);
// The value of the first header named `name`.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The Content-Length header read as a decimal number: ASCII digits with an
// optional leading "+". None when the header is missing, has another form or
// does not fit 64 bits.
std::optional<std::uint64_t> content_length(const Headers& headers);

// The canonical reason phrase of a status code ("Not Found" for 404); empty
// for codes without one.
std::string_view reason_phrase(long status);

// The updater's product token, "ormi-updater/<version>".
std::string default_user_agent();

// Bounds for every request; see the transport policy above.
inline constexpr long connect_timeout_ms = 30000;
inline constexpr long low_speed_bytes = 1024;
inline constexpr long low_speed_seconds = 30;

// Limit for bodies read whole into memory (release manifests): 16 MiB.
inline constexpr std::size_t manifest_body_limit = 16u * 1024u * 1024u;

struct HttpRequest {
  std::string url;
  // Sent in order, as given (a name may repeat). A "User-Agent" here replaces
  // `user_agent`.
  Headers headers;
  std::optional<std::string> proxy;   // a proxy URL, e.g. "http://127.0.0.1:3128"
  std::optional<long> timeout_ms;     // limit for the whole request; values below 1 act as 1
  std::string user_agent = default_user_agent();
  // Set to true from any thread to abort the request; it ends with "request
  // cancelled" within about a second, or at the next body chunk.
  const std::atomic<bool>* cancel = nullptr;
};

// The final response's status line and headers (after redirects). `reason`
// is the canonical phrase for `status`, not the server's own text, which
// HTTP/2 does not carry.
struct HttpHead {
  long status = 0;
  std::string reason;
  Headers headers;
};

struct HttpResponse {
  HttpHead head;
  std::string body;
};

// GET `request.url` and read the whole body. A body longer than `max_body`
// bytes (declared or received) fails the call with "response body exceeds the
// limit of N bytes". Transport failures fail with libcurl's message for the
// error code, followed by ": " and its detail line when it has one.
shellkit::Result<HttpResponse> get(const HttpRequest& request, std::size_t max_body = manifest_body_limit);

struct StreamHandlers {
  // Called once with the final response's head, before any body chunk.
  // Return false to stop the transfer there.
  std::function<bool(const HttpHead&)> on_head;
  // Called for each piece of the body in arrival order. Return false to stop.
  std::function<bool(std::string_view)> on_chunk;
  // Called now and then once the head has been delivered, between chunks and while none
  // arrive (libcurl's progress callback: often while data flows, about once a second while
  // the transfer waits), for work that must not wait for the next chunk.
  std::function<void()> on_tick;
};

struct StreamResult {
  HttpHead head;
  // False when a handler stopped the transfer before the body's end.
  bool complete = false;
};

// GET `request.url`, handing the body to `handlers` as it arrives; nothing is
// buffered. Fails as `get` does, also after the head has been delivered (a
// body that breaks off or times out).
shellkit::Result<StreamResult> get_streaming(const HttpRequest& request, const StreamHandlers& handlers);

}  // namespace ormi::updates
