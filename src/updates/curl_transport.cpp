// The HTTP module (libormi-http.so): the update client's requests carried out
// by libcurl, the only part of the shell linked with it (http_transport.hpp).
// What a request is (its proxy, its trust store) was decided by the client;
// here it becomes libcurl's options, and the response its head and body.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "ormi/build_settings.hpp"
#include "updates/curl_handles.hpp"
#include "updates/http_transport.hpp"

namespace ormi::updates {
namespace {

constexpr long max_redirects = 10;

// libcurl's process-wide set-up must run once before the first handle; it is
// never torn down (other libraries in the process may use libcurl too).
void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
  const HttpRequest* request = nullptr;
  const StreamHandlers* handlers = nullptr;
  HttpHead head;              // the response being received
  bool head_delivered = false;
  bool stopped_by_handler = false;
  bool cancelled = false;
  bool following_redirects = true;
  bool saw_location = false;

  bool cancel_requested() const { return request->cancel && request->cancel->load(std::memory_order_relaxed); }

  // Hands the head to the caller once; false stops the transfer.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    head.reason = std::string(reason_phrase(head.status));
    if (handlers->on_head && !handlers->on_head(head)) {
      stopped_by_handler = true;
      return false;
    }
    return true;
  }
};

// Parses "HTTP/1.1 200 OK" or "HTTP/2 200"; returns 0 when `line` is no status line.
long parse_status_line(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return 0;
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp + 4 > line.size()) return 0;
  long code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

size_t on_header_line(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nitems;
  // Trailers after the body, if any, are not part of the head.
  if (t->head_delivered) return n;
  std::string_view line(data, n);

  if (long code = parse_status_line(line)) {
    // A new response: an interim one, a redirect or the final one.
    t->head = HttpHead{};
    t->head.status = code;
    t->saw_location = false;
    return n;
  }
  std::string_view content = trim_ows(line);
  if (content.empty()) {
    // End of one response's head. Interim (1xx) responses and redirects that
    // libcurl goes on to follow are not the final response.
    long s = t->head.status;
    bool interim = s >= 100 && s < 200;
    bool redirect = t->following_redirects && t->saw_location && s >= 300 && s < 400 && s != 304;
    if (interim || redirect) return n;
    return t->deliver_head() ? n : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->head.headers.empty()) {
    // obs-fold: a continuation of the previous header's value.
    t->head.headers.back().value += ' ';
    t->head.headers.back().value += content;
    return n;
  }
  std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  Header h{std::string(trim_ows(content.substr(0, colon))), std::string(trim_ows(content.substr(colon + 1)))};
  if (same_header_name(h.name, "location")) t->saw_location = true;
  t->head.headers.push_back(std::move(h));
  return n;
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  if (t->cancel_requested()) {
    t->cancelled = true;
    return 0;
  }
  if (!t->deliver_head()) return 0;
  if (n == 0) return 0;
  if (t->handlers->on_chunk && !t->handlers->on_chunk(std::string_view(data, n))) {
    t->stopped_by_handler = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel_requested()) {
    t->cancelled = true;
    return 1;
  }
  if (t->head_delivered && t->handlers->on_tick) t->handlers->on_tick();
  return 0;
}

std::string curl_message(CURLcode code, const char* detail) {
  std::string message = curl_easy_strerror(code);
  std::string_view d = trim_ows(detail ? std::string_view(detail) : std::string_view());
  if (!d.empty() && d != message) {
    message += ": ";
    message += d;
  }
  return message;
}

// Builds libcurl's header list. An empty value needs the "Name;" form, since
// "Name:" alone tells libcurl to drop the header.
shellkit::Result<HeaderSlist> build_header_list(const Headers& headers) {
  HeaderSlist list;
  for (const Header& h : headers) {
    TRY(validate_header(h.name, h.value));
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return shellkit::fail("out of memory");
    (void)list.release();
    list.reset(next);
  }
  return list;
}

// The transfer's certificate authorities, for the server and an https proxy
// alike. A PEM bundle in memory replaces CURLOPT_CAINFO in libcurl; it lives
// in the request, which outlives the transfer.
void apply_trust(CURL* h, const TransportRequest& t, curl_blob& bundle) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, t.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, t.ca_dir.c_str());
  if (!t.ca_bundle.empty()) {
    bundle = curl_blob{const_cast<char*>(t.ca_bundle.data()), t.ca_bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &bundle);
  }
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, t.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, t.ca_dir.c_str());
}

// What the request asks for: a GET of its URL over http(s), redirects to
// https only, its proxy, User-Agent and timeout, and the bounds every
// transfer has (connecting, and a transfer that stalls).
void apply_request_options(CURL* h, const TransportRequest& t) {
  const HttpRequest& request = t.request;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (t.proxy) curl_easy_setopt(h, CURLOPT_PROXY, t.proxy->c_str());
  if (request.timeout_ms) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, *request.timeout_ms));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, low_speed_seconds);
  curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
}

// The request's headers, and the transfer's own callbacks for the response
// head, the body and progress (through which a cancel ends it).
void apply_transfer_callbacks(CURL* h, Transfer& transfer, curl_slist* headers, char* error_buffer) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
}

shellkit::Result<StreamResult> transport_get_streaming(const TransportRequest& t, const StreamHandlers& handlers) {
  ensure_curl_initialized();
  auto header_list = TRY(build_header_list(t.request.headers));

  EasyHandle easy(curl_easy_init());
  if (!easy) return shellkit::fail("failed to initialize the HTTP client");
  CURL* h = easy.get();

  Transfer transfer;
  transfer.request = &t.request;
  transfer.handlers = &handlers;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_blob bundle{};

  apply_trust(h, t, bundle);
  apply_request_options(h, t);
  apply_transfer_callbacks(h, transfer, header_list.get(), error_buffer);

  CURLcode code = curl_easy_perform(h);
  if (transfer.cancelled) return shellkit::fail("request cancelled");
  if (transfer.stopped_by_handler) return StreamResult{std::move(transfer.head), false};
  if (code != CURLE_OK) return shellkit::fail(curl_message(code, error_buffer));

  // A response without body bytes reaches here with its head not yet handed over.
  if (!transfer.head_delivered) {
    if (transfer.head.status == 0) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      transfer.head.status = status;
    }
    if (!transfer.deliver_head()) return StreamResult{std::move(transfer.head), false};
  }
  return StreamResult{std::move(transfer.head), true};
}

}  // namespace
}  // namespace ormi::updates

extern "C" __attribute__((visibility("default"))) const ormi::updates::HttpTransport* ormi_http_transport() {
  static const ormi::updates::HttpTransport transport{ormi::build::version, ormi::updates::http_transport_interface,
                                                      &ormi::updates::transport_get_streaming};
  return &transport;
}
