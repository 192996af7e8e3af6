// The basic URL parser, as a state machine with the Standard's states. It is
// only ever run without a state override (the URL API's setters are not
// offered), so the override branches are left out.
//
// The input is kept as UTF-8 bytes. All delimiters are ASCII and every
// percent-encode set holds all non-ASCII code points, so working byte by byte
// gives the same result as working on code points; "pointer" indexes bytes.
// Where a state only appends the code point and moves on, it appends the whole
// run of such code points at once.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/url/encoding.hpp"
#include "platform/url/host.hpp"
#include "platform/url/url.hpp"

namespace shellkit::url {

namespace detail {

namespace {

constexpr int kEof = -1;
constexpr bool failure = false;  // what Parser::run returns where the Standard returns failure

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,  // only differs from the host state under a state override
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The code points that end a run of ordinary ones in some state.
struct Stops {
  std::array<bool, 256> bytes{};
  constexpr explicit Stops(std::string_view chars) {
    for (char ch : chars) bytes[static_cast<unsigned char>(ch)] = true;
  }
};
constexpr Stops authority_stops{"@/?#"}, special_authority_stops{"@/?#\\"};
constexpr Stops host_stops{":/?#[]"}, special_host_stops{":/?#\\[]"};
constexpr Stops file_host_stops{"/\\?#"};
// The states that percent-encode as they read.
constexpr RunTable path_run{path_set, "/?#"}, special_path_run{path_set, "/\\?#"};
constexpr RunTable opaque_path_run{c0_control_set, "?#"};
constexpr RunTable query_run{query_set, "#"}, special_query_run{special_query_set, "#"};
constexpr RunTable fragment_run{fragment_set, ""};

SchemeKind scheme_kind(std::string_view s) {
  switch (s.size()) {
    case 2: return s == "ws" ? SchemeKind::ws : SchemeKind::other;
    case 3: return s == "wss" ? SchemeKind::wss : s == "ftp" ? SchemeKind::ftp : SchemeKind::other;
    case 4: return s == "http" ? SchemeKind::http : s == "file" ? SchemeKind::file : SchemeKind::other;
    case 5: return s == "https" ? SchemeKind::https : SchemeKind::other;
    default: return SchemeKind::other;
  }
}

constexpr bool is_scheme_code_point(int c) {
  return is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.';
}
constexpr bool is_c0_control_or_space(unsigned char c) { return c <= 0x20; }
constexpr bool is_ascii_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// True when all bytes are in U+0021..U+007F: then the input is valid UTF-8
// and has nothing to strip or remove. Looks at eight bytes at a time.
bool is_ascii_above_space(std::string_view s) {
  constexpr std::uint64_t high = 0x8080808080808080ull, bang = 0x2121212121212121ull;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if (w & high) return false;
    if ((w - bang) & ~w & high) return false;  // some byte below 0x21
  }
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c >= 0x80) return false;
  }
  return true;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != lower[i]) return false;
  return true;
}
bool is_single_dot_segment(std::string_view s) {
  if (s.empty() || s.size() > 3 || (s[0] != '.' && s[0] != '%')) return false;
  return s == "." || equals_ignoring_case(s, "%2e");
}
bool is_double_dot_segment(std::string_view s) {
  if (s.size() < 2 || s.size() > 6 || (s[0] != '.' && s[0] != '%')) return false;
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

}  // namespace

class Parser {
 public:
  Parser(std::string_view input, const Url* base) : input_(input), base_(base) {}

  // Fills `url`; false where the Standard returns failure.
  bool run(Url& url);

 private:
  // The path is kept serialized (see Url::path_); these are the list
  // operations the algorithm performs on it.
  static bool path_is_empty(const Url& url) { return url.path_.empty(); }
  static std::string_view first_segment(const Url& url) {
    std::string_view p = url.path_;
    if (p.empty()) return {};
    std::size_t end = p.find('/', 1);
    return p.substr(1, end == std::string_view::npos ? p.npos : end - 1);
  }
  static void append_segment(Url& url, std::string_view segment) {
    url.path_ += '/';
    url.path_ += segment;
  }
  // Removes the last segment, except a file URL's lone drive letter. Only
  // looks at the last segment, so repeated calls stay linear in the path.
  static void shorten_path(Url& url) {
    if (url.path_.empty()) return;
    std::size_t last = url.path_.rfind('/');
    if (last == 0 && is_file(url) &&
        is_normalized_windows_drive_letter(std::string_view(url.path_).substr(1)))
      return;
    url.path_.erase(last);
  }
  static void set_scheme(Url& url, std::string_view scheme) {
    url.kind_ = scheme_kind(scheme);
    url.scheme_.assign(scheme);
  }
  static void copy_scheme(Url& url, const Url& from) {
    url.kind_ = from.kind_;
    url.scheme_ = from.scheme_;
  }
  static void copy_authority(Url& url, const Url& from) {
    url.username_ = from.username_;
    url.password_ = from.password_;
    url.host_ = from.host_;
    url.port_ = from.port_;
  }
  static bool special(const Url& url) { return url.kind_ != SchemeKind::other; }
  static bool is_file(const Url& url) { return url.kind_ == SchemeKind::file; }

  std::string_view input_;
  const Url* base_;
};

bool Parser::run(Url& url) {
  // Input as scalar values, without leading and trailing C0 controls and
  // spaces, and without ASCII tabs and newlines.
  std::string owned;
  std::string_view input = input_;
  if (!is_ascii_above_space(input)) {
    if (!is_valid_utf8(input)) {
      owned = scalar_values(input);
      input = owned;
    }
    while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
    bool has_tab_or_newline = false;
    for (char c : input) has_tab_or_newline |= is_ascii_tab_or_newline(c);
    if (has_tab_or_newline) {
      std::string stripped;
      stripped.reserve(input.size());
      for (char c : input)
        if (!is_ascii_tab_or_newline(c)) stripped += c;
      owned = std::move(stripped);
      input = owned;
    }
  }

  const Url* base = base_;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Where the authority and host states' buffer begins in the input (those
  // states only ever append what they read, so their buffer is that input).
  std::ptrdiff_t buffer_start = -1;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
  std::ptrdiff_t pointer = 0;

  auto remaining_starts_with = [&](std::string_view s) {
    return pointer + 1 <= n && input.substr(static_cast<std::size_t>(pointer + 1)).starts_with(s);
  };
  auto from_pointer = [&]() { return input.substr(static_cast<std::size_t>(pointer)); };
  // The end of the run starting at pointer of bytes none of which is in `stops`.
  auto run_end = [&](const Stops& stops) {
    const char* p = input.data() + pointer;
    const char* const end = input.data() + n;
    while (p != end && !stops.bytes[static_cast<unsigned char>(*p)]) ++p;
    return static_cast<std::ptrdiff_t>(p - input.data());
  };
  auto run_text = [&](std::ptrdiff_t end) {
    return input.substr(static_cast<std::size_t>(pointer), static_cast<std::size_t>(end - pointer));
  };

  for (;;) {
    const int c = pointer < n ? static_cast<unsigned char>(input[pointer]) : kEof;

    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --pointer;
        }
        break;

      case State::scheme:
        if (is_scheme_code_point(c)) {
          // c and the scheme code points that follow it.
          std::ptrdiff_t end = pointer;
          while (end < n && is_scheme_code_point(static_cast<unsigned char>(input[end])))
            buffer += ascii_lower(input[end++]);
          pointer = end - 1;
        } else if (c == ':') {
          set_scheme(url, buffer);
          buffer.clear();
          if (is_file(url)) {
            state = State::file;
          } else if (special(url) && base && base->kind_ == url.kind_) {
            state = State::special_relative_or_authority;
          } else if (special(url)) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with("/")) {
            state = State::path_or_authority;
            ++pointer;
          } else {
            url.opaque_path_ = true;
            url.path_.clear();
            state = State::opaque_path;
          }
        } else {
          // Not a scheme after all: start over from the first code point.
          buffer.clear();
          state = State::no_scheme;
          pointer = -1;
        }
        break;

      case State::no_scheme:
        if (!base || (base->opaque_path_ && c != '#')) {
          return failure;
        } else if (base->opaque_path_ && c == '#') {
          copy_scheme(url, *base);
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          url.fragment_ = "";
          state = State::fragment;
        } else if (!is_file(*base)) {
          state = State::relative;
          --pointer;
        } else {
          state = State::file;
          --pointer;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining_starts_with("/")) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::relative:
        copy_scheme(url, *base);
        if (c == '/') {
          state = State::relative_slash;
        } else if (special(url) && c == '\\') {
          state = State::relative_slash;
        } else {
          copy_authority(url, *base);
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path(url);
            state = State::path;
            --pointer;
          }
        }
        break;

      case State::relative_slash:
        if (special(url) && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority(url, *base);
          state = State::path;
          --pointer;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && remaining_starts_with("/")) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::special_authority_ignore_slashes;
          --pointer;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::authority: {
        // Between "@"s every code point read goes to buffer, so buffer is the
        // input from the start of the state or the last "@" up to c (the
        // "%40" that stands for an earlier "@" is added where it is used).
        if (buffer_start < 0) buffer_start = pointer;
        const std::string_view buffer_text = input.substr(static_cast<std::size_t>(buffer_start),
                                                          static_cast<std::size_t>(pointer - buffer_start));
        if (c == '@') {
          if (at_sign_seen) (password_token_seen ? url.password_ : url.username_) += "%40";
          at_sign_seen = true;
          for (std::size_t i = 0; i < buffer_text.size(); ++i) {
            if (buffer_text[i] == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            std::string& target = password_token_seen ? url.password_ : url.username_;
            // The code points up to the next ":" go to the same component.
            std::size_t end = password_token_seen ? buffer_text.size() : std::min(buffer_text.find(':', i), buffer_text.size());
            append_encoded(target, buffer_text.substr(i, end - i), userinfo_set);
            i = end - 1;
          }
          buffer_start = pointer + 1;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special(url) && c == '\\')) {
          if (at_sign_seen && buffer_text.empty()) return failure;
          pointer -= static_cast<std::ptrdiff_t>(buffer_text.size()) + 1;
          buffer_start = pointer + 1;  // the host state's buffer starts where this one did
          state = State::host;
        } else {
          std::ptrdiff_t end = run_end(special(url) ? special_authority_stops : authority_stops);
          pointer = end - 1;
        }
        break;
      }

      case State::host:
      case State::hostname: {
        // Every code point read in this state goes to buffer, so buffer is
        // the input from where the state began up to c.
        const std::string_view host_buffer = input.substr(static_cast<std::size_t>(buffer_start),
                                                          static_cast<std::size_t>(pointer - buffer_start));
        if (c == ':' && !inside_brackets) {
          if (host_buffer.empty()) return failure;
          auto host = parse_host(host_buffer, !special(url));
          if (!host) return failure;
          url.host_ = std::move(*host);
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special(url) && c == '\\')) {
          --pointer;
          if (special(url) && host_buffer.empty()) return failure;
          auto host = parse_host(host_buffer, !special(url));
          if (!host) return failure;
          url.host_ = std::move(*host);
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          // c and the code points after it up to the next one this state acts on.
          std::ptrdiff_t end = run_end(special(url) ? special_host_stops : host_stops);
          if (end > pointer + 1) pointer = end - 1;
        }
        break;
      }

      case State::port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special(url) && c == '\\')) {
          if (!buffer.empty()) {
            // Leading zeros are allowed, so only the value can overflow.
            unsigned long port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<unsigned long>(d - '0');
              if (port > 65535) return failure;
            }
            auto default_port_of_scheme = default_port(url.scheme_);
            if (default_port_of_scheme && *default_port_of_scheme == port) url.port_.reset();
            else url.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return failure;
        }
        break;

      case State::file:
        set_scheme(url, "file");
        url.host_ = Host{};
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && is_file(*base)) {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) shorten_path(url);
            else url.path_.clear();
            state = State::path;
            --pointer;
          }
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && is_file(*base)) {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(from_pointer()) &&
                is_normalized_windows_drive_letter(first_segment(*base)))
              append_segment(url, first_segment(*base));
          }
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/" is a path, not a host; buffer carries over into the path state.
            state = State::path;
          } else if (buffer.empty()) {
            url.host_ = Host{};
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, !special(url));
            if (!host) return failure;
            if (host->text == "localhost") host = Host{};
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          std::ptrdiff_t end = run_end(file_host_stops);
          buffer += run_text(end);
          pointer = end - 1;
        }
        break;

      case State::path_start:
        if (special(url)) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query_ = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --pointer;
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || (special(url) && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special(url) && c == '\\');
          if (is_double_dot_segment(buffer)) {
            shorten_path(url);
            if (!slash) append_segment(url, "");
          } else if (is_single_dot_segment(buffer) && !slash) {
            append_segment(url, "");
          } else if (!is_single_dot_segment(buffer)) {
            if (is_file(url) && path_is_empty(url) && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            append_segment(url, buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = "";
            state = State::query;
          }
          if (c == '#') {
            url.fragment_ = "";
            state = State::fragment;
          }
        } else {
          // c and the code points up to the next delimiter, UTF-8
          // percent-encoded with the path percent-encode set.
          pointer += append_run(buffer, from_pointer(), special(url) ? special_path_run : path_run) - 1;
        }
        break;

      case State::opaque_path:
        // An opaque path does not end in spaces when a query or fragment
        // follows: they are dropped, so the URL serializes to what it parses from.
        if (c == '?' || c == '#') {
          while (!url.path_.empty() && url.path_.back() == ' ') url.path_.pop_back();
        }
        if (c == '?') {
          url.query_ = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::fragment;
        } else if (c != kEof) {
          pointer += append_run(url.path_, from_pointer(), opaque_path_run) - 1;
        }
        break;

      case State::query:
        // The Standard gathers the query in buffer and, at the "#" or the end,
        // percent-encodes it after encoding it in the document's encoding.
        // That encoding is UTF-8 here, which makes it the same as encoding
        // each code point as it is read.
        if (c == '#') {
          url.fragment_ = "";
          state = State::fragment;
        } else if (c != kEof) {
          if (url.query_->empty()) url.query_->reserve(static_cast<std::size_t>(n - pointer));
          pointer += append_run(*url.query_, from_pointer(), special(url) ? special_query_run : query_run) - 1;
        }
        break;

      case State::fragment:
        if (c != kEof) {
          pointer += append_run(*url.fragment_, from_pointer(), fragment_run) - 1;
        }
        break;
    }

    if (pointer >= n) break;
    ++pointer;
  }
  return true;
}

}  // namespace detail

std::optional<Url> parse(std::string_view input, const Url* base) {
  std::optional<Url> url(std::in_place);
  if (!detail::Parser(input, base).run(*url)) url.reset();
  return url;
}

}  // namespace shellkit::url
