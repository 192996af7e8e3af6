// The update client's HTTP vocabulary: header lists and their checks, the
// Content-Length reading, reason phrases and the product token. Shared by the
// client and the HTTP module (curl_transport.cpp).
#include <algorithm>

#include "ormi/build_settings.hpp"
#include "updates/http_client.hpp"

namespace ormi::updates {
namespace {

// Whether `c` may stand in an HTTP token: digits, ASCII letters and the listed punctuation. Space,
// colon, control bytes and non-ASCII bytes match neither test. A NUL byte fails too, because the
// view's length leaves out the literal's terminator.
bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Lowers ASCII letters only and passes other bytes through, so the result doesn't depend on the
// process locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) {
  // The sizes must be compared first: this form of std::equal reads as many characters from `b` as
  // `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

shellkit::Status validate_header(std::string_view name, std::string_view value) {
  // std::all_of is true for an empty range, so the empty name needs its own test.
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar)) {
    return shellkit::fail("invalid HTTP header name");
  }
  for (char ch : value) {
    // Where char is signed, a byte of 0x80 or above would be negative; the cast gives the range
    // test below plain values from 0 to 255.
    auto c = static_cast<unsigned char>(ch);
    // CR, LF and NUL fall outside the accepted set, so a value cannot end its header line and
    // start another. An empty value passes.
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return shellkit::fail("failed to parse header value");
  }
  return {};
}

void set_header(Headers& headers, std::string name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(), [&](const Header& h) { return same_header_name(h.name, name); });
  if (first == headers.end()) {
    headers.push_back(Header{std::move(name), std::move(value)});
    return;
  }
  // Only the value changes; the entry keeps its position and its stored spelling of the name.
  first->value = std::move(value);
  // The search starts after `first`, so the entry whose name is being compared is never moved or
  // erased. Setting "ACCEPT" to c in [Accept: a, X: 1, accept: b] gives [Accept: c, X: 1].
  headers.erase(std::remove_if(std::next(first), headers.end(), [&](const Header& h) { return same_header_name(h.name, first->name); }),
                headers.end());
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    // The view points into `headers`, so it must not be used after that entry is changed or the
    // list is resized.
    if (same_header_name(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// None tells `get` only that there is no length to refuse early; its chunk handler still counts
// the bytes received.
std::optional<std::uint64_t> content_length(const Headers& headers) {
  auto value = find_header(headers, "content-length");
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  // At most one sign is dropped: "+42" reads as 42, while "++42" fails at the second plus and "+"
  // alone leaves no digits.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product itself could wrap. With n =
    // 1844674407370955161, a last digit of 5 gives exactly UINT64_MAX and passes; a 6 lowers the
    // bound to 1844674407370955160 and yields none.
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

// Scans the table from the start. The returned views refer to string literals, so they stay valid
// for the whole run.
std::string_view reason_phrase(long status) {
  for (const auto& [code, phrase] : reason_phrases) {
    if (code == status) return phrase;
  }
  return "";
}
}  // namespace ormi::updates
