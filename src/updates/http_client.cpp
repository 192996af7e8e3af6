#include "updates/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "config/dev_trust.hpp"
#include "ormi/build_settings.hpp"
#include "updates/curl_handles.hpp"
#include "updates/proxy_resolver.hpp"

namespace ormi::updates {
namespace {

constexpr long max_redirects = 10;

// libcurl's process-wide set-up must run once before the first handle; it is
// never torn down (other libraries in the process may use libcurl too).
void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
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
  if (iequals(h.name, "location")) t->saw_location = true;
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
    if (auto s = validate_header(h.name, h.value); !s) return s.error();
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return shellkit::fail("out of memory");
    (void)list.release();
    list.reset(next);
  }
  return list;
}

}  // namespace

shellkit::Status validate_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar)) {
    return shellkit::fail("invalid HTTP header name");
  }
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return shellkit::fail("failed to parse header value");
  }
  return {};
}

void set_header(Headers& headers, std::string name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); });
  if (first == headers.end()) {
    headers.push_back(Header{std::move(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  headers.erase(std::remove_if(std::next(first), headers.end(), [&](const Header& h) { return iequals(h.name, first->name); }),
                headers.end());
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> content_length(const Headers& headers) {
  auto value = find_header(headers, "content-length");
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string default_user_agent() { return "ormi-updater/" + std::string(ormi::build::version); }

namespace {
// The registered reason phrases, for a status line that carries none (HTTP/2 and later).
constexpr std::pair<long, std::string_view> reason_phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
}  // namespace

std::string_view reason_phrase(long status) {
  for (const auto& [code, phrase] : reason_phrases) {
    if (code == status) return phrase;
  }
  return "";
}

namespace {

// Where the transfer's certificate authorities come from: the system bundle
// and folder (SSL_CERT_FILE and SSL_CERT_DIR where set), for the server and
// for an HTTPS proxy alike. Non-release builds trust the development
// certificate for the service host as well. An in-memory CA blob replaces
// CURLOPT_CAINFO in libcurl, so the blob carries the bundle named above
// followed by that certificate; it lives as long as this object, which must
// outlive the transfer.
class TrustedRoots {
 public:
  explicit TrustedRoots(const std::string& url)
      : ca_file_(env_or("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt")),
        ca_dir_(env_or("SSL_CERT_DIR", "/etc/ssl/certs")),
        dev_bundle_(config::dev_trust_bundle(url, ca_file_)),
        dev_blob_{const_cast<char*>(dev_bundle_.data()), dev_bundle_.size(), CURL_BLOB_NOCOPY} {}
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  void apply(CURL* h) const {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir_.c_str());
    if (!dev_bundle_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &dev_blob_);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca_file_.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, ca_dir_.c_str());
  }

 private:
  std::string ca_file_, ca_dir_, dev_bundle_;
  curl_blob dev_blob_;
};

// What the request asks for: a GET of its URL over http(s), redirects to
// https only, its proxy, User-Agent and timeout, and the bounds every
// transfer has (connecting, and a transfer that stalls).
void apply_request_options(CURL* h, const HttpRequest& request) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The request's own proxy, else the desktop's (updates/proxy_resolver.hpp).
  const ProxyChoice proxy = request.proxy ? ProxyChoice{ProxyChoice::Kind::proxy, *request.proxy}
                                          : desktop_proxy(request.url);
  if (proxy.kind != ProxyChoice::Kind::environment) curl_easy_setopt(h, CURLOPT_PROXY, proxy.url.c_str());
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

}  // namespace

shellkit::Result<StreamResult> get_streaming(const HttpRequest& request, const StreamHandlers& handlers) {
  ensure_curl_initialized();
  auto header_list = build_header_list(request.headers);
  if (!header_list) return header_list.error();
  if (request.cancel && request.cancel->load()) return shellkit::fail("request cancelled");

  EasyHandle easy(curl_easy_init());
  if (!easy) return shellkit::fail("failed to initialize the HTTP client");
  CURL* h = easy.get();

  Transfer transfer;
  transfer.request = &request;
  transfer.handlers = &handlers;
  char error_buffer[CURL_ERROR_SIZE] = {};

  const TrustedRoots roots(request.url);
  roots.apply(h);
  apply_request_options(h, request);
  apply_transfer_callbacks(h, transfer, header_list->get(), error_buffer);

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

shellkit::Result<HttpResponse> get(const HttpRequest& request, std::size_t max_body) {
  HttpResponse response;
  bool too_large = false;
  StreamHandlers handlers;
  handlers.on_head = [&](const HttpHead& head) {
    // A declared length beyond the limit is refused before any body arrives.
    auto length = content_length(head.headers);
    too_large = length && *length > max_body;
    return !too_large;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (chunk.size() > max_body - response.body.size()) {
      too_large = true;
      return false;
    }
    response.body.append(chunk);
    return true;
  };
  auto result = get_streaming(request, handlers);
  if (too_large) {
    return shellkit::fail("response body exceeds the limit of " + std::to_string(max_body) + " bytes");
  }
  if (!result) return result.error();
  response.head = std::move(result->head);
  return response;
}

}  // namespace ormi::updates
