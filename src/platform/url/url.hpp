// URL parsing and serialization after the WHATWG URL Standard.
//
// `parse` runs the basic URL parser (without a state override) on an input
// and an optional base and yields a URL record; the accessors of `Url` give
// the serializations that the Standard's URL API (the `URL` class of a
// browser) reports for that record.
//
// Input handling: the Standard works on a string of Unicode scalar values.
// Byte input is decoded as UTF-8 the way a browser's TextDecoder does: every
// invalid or truncated sequence becomes U+FFFD (one per maximal invalid
// subpart), so a lone surrogate encoded in UTF-8 (ED A0 80) turns into three
// U+FFFD, a truncated "E2 82" into one. Embedded NUL bytes are ordinary code
// points (U+0000). Any input gives a URL or std::nullopt; nothing throws.
//
// Domains go through UTS #46 ToASCII as domain to ASCII asks for it
// (CheckBidi, CheckJoiners, nontransitional processing, no STD3 rules, no
// hyphen or DNS length checks), done by ICU (see idna.hpp). Domains that are
// plain ASCII with no label starting with "xn--" are only lowercased, which
// is what ToASCII does with them. IDNA's mapping tables are those of the ICU
// the program runs with: code points assigned or remapped in later Unicode
// versions (the Georgian capitals U+10A0..U+10C5, for one) are handled as
// that version has them, which can differ from a browser built on newer
// tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shellkit::url {

namespace detail {
class Parser;
// The special schemes, and all others.
enum class SchemeKind : std::uint8_t { other, http, https, ws, wss, ftp, file };
}

enum class HostKind : std::uint8_t {
  domain,  // an ASCII domain after IDNA processing
  ipv4,    // a 32-bit IPv4 address, kept in dotted-decimal form
  ipv6,    // a 128-bit IPv6 address, kept in its compressed, bracketed form
  opaque,  // the host of a non-special URL, percent-encoded
  empty,   // the empty host ("file:///x", "foo://")
};

struct Host {
  HostKind kind = HostKind::empty;
  std::string text;  // the host serializer's output for this host
};

class Url {
 public:
  // The URL API's getters.
  std::string href() const;                    // the URL serializer
  std::string href_without_fragment() const;   // the serializer with "exclude fragment"
  std::string origin() const;                  // ASCII serialization; "null" when opaque
  std::string protocol() const;                // scheme + ":"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;                    // hostname and ":port" when a port is set
  std::string hostname() const;
  std::string port() const;                    // "" for none or the scheme's default
  std::string pathname() const;
  std::string search() const;                  // "" or "?" + query
  std::string hash() const;                    // "" or "#" + fragment

  // The URL record.
  const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss, ftp and file.
  bool special() const { return kind_ != detail::SchemeKind::other; }
  bool includes_credentials() const { return !username_.empty() || !password_.empty(); }
  const std::optional<Host>& host_record() const { return host_; }
  // Null when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port_number() const { return port_; }
  // A URL with an opaque path ("mailto:x", "data:,", "javascript:...") keeps
  // it as one string; other URLs have a list of segments.
  bool has_opaque_path() const { return opaque_path_; }
  std::vector<std::string_view> path_segments() const;  // empty for an opaque path
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class detail::Parser;

  std::string serialize(bool exclude_fragment) const;

  std::string scheme_;
  detail::SchemeKind kind_ = detail::SchemeKind::other;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  // The path: for an opaque path its text, otherwise its segments each
  // preceded by "/" (so "" is the empty list and "/" the list of one empty
  // segment). This is the path serializer's output either way.
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` against `base` (which must itself be a parsed URL, or null).
// Returns std::nullopt where the Standard's parser returns failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace shellkit::url
