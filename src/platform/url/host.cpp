#include "platform/url/host.hpp"

#include <cstring>
#include <memory>

#include "platform/url/encoding.hpp"
#include "platform/url/idna.hpp"

namespace shellkit::url::detail {

namespace {

constexpr int kEof = -1;

constexpr bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

constexpr std::array<bool, 256> forbidden_domain_code_points = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = is_forbidden_domain_code_point(static_cast<unsigned char>(c));
  return table;
}();

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

struct Ipv4Number {
  std::uint64_t value;  // saturates above 2^32: such a number is never an address part
  bool validation_error;
};

// The IPv4 number parser.
std::optional<Ipv4Number> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  bool validation_error = false;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    validation_error = true;
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    validation_error = true;
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return Ipv4Number{0, true};
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex_digit(c)) digit = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return Ipv4Number{value, validation_error};
}

}  // namespace

bool has_forbidden_domain_code_point(std::string_view s) {
  bool forbidden = false;
  for (char c : s) forbidden |= forbidden_domain_code_points[static_cast<unsigned char>(c)];
  return forbidden;
}

// True when some label of an ASCII domain starts with "xn--" (in any case).
bool has_xn_label(std::string_view domain) {
  for (std::size_t start = 0; start < domain.size();) {
    if (starts_with_xn(domain.substr(start))) return true;
    const void* dot = std::memchr(domain.data() + start, '.', domain.size() - start);
    if (!dot) break;
    start = static_cast<std::size_t>(static_cast<const char*>(dot) - domain.data()) + 1;
  }
  return false;
}

std::optional<std::string> domain_to_ascii(std::string domain) {
  unsigned char seen = 0;
  for (char c : domain) seen |= static_cast<unsigned char>(c);
  if (!(seen & 0x80) && !has_xn_label(domain)) {
    // The common case: UTS #46 ToASCII of an ASCII domain without A-label
    // candidates is its lowercase form.
    if (domain.empty() || has_forbidden_domain_code_point(domain)) return std::nullopt;
    for (char& c : domain) c = ascii_lower(c);
    return domain;
  }
  // Domain to ASCII: UTS #46 ToASCII with CheckHyphens, UseSTD3ASCIIRules and
  // VerifyDnsLength off; an empty result is a failure too.
  auto result = uts46_to_ascii(domain);
  if (!result || result->empty() || has_forbidden_domain_code_point(*result)) return std::nullopt;
  return result;
}

bool ends_in_a_number(std::string_view input) {
  // The parts are the input split on "."; a trailing empty part is dropped
  // unless it is the only one.
  if (input.empty()) return false;
  if (input.back() == '.') input.remove_suffix(1);
  // A number ends in a (hex) digit, or in the "x" of a bare "0x".
  if (input.empty() || !(is_ascii_hex_digit(input.back()) || (input.back() | 0x20) == 'x')) return false;
  std::string_view last = input.substr(input.rfind('.') + 1);  // npos + 1 == 0
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(c);
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  // A single trailing empty part is dropped ("1.2.3.4.").
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = input.find('.', start);
    std::string_view part = input.substr(start, dot == std::string_view::npos ? input.npos : dot - start);
    if (count == 4) return std::nullopt;  // more than four parts
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = number->value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

namespace {

// The code point at `p` of `input`, or kEof past its end.
int code_point_at(std::string_view input, std::size_t p) {
  return p < input.size() ? static_cast<unsigned char>(input[p]) : kEof;
}

// The IPv4 part that ends an IPv6 address ("::ffff:192.0.2.1"), read from
// `pointer` to the end into the pieces from `piece_index` on; false when it
// is not four decimal numbers up to 255.
bool read_ipv4_in_ipv6(std::string_view input, std::size_t pointer, Ipv6Address& address, int& piece_index) {
  auto at = [&](std::size_t p) { return code_point_at(input, p); };
  if (piece_index > 6) return false;
  int numbers_seen = 0;
  while (at(pointer) != kEof) {
    int ipv4_piece = -1;  // null
    if (numbers_seen > 0) {
      if (at(pointer) == '.' && numbers_seen < 4) ++pointer;
      else return false;
    }
    if (!is_ascii_digit(at(pointer))) return false;
    while (is_ascii_digit(at(pointer))) {
      int number = at(pointer) - '0';
      if (ipv4_piece == -1) ipv4_piece = number;
      else if (ipv4_piece == 0) return false;
      else ipv4_piece = ipv4_piece * 10 + number;
      if (ipv4_piece > 255) return false;
      ++pointer;
    }
    address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
  }
  return numbers_seen == 4;
}

}  // namespace

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  int piece_index = 0;
  int compress = -1;  // null
  std::size_t pointer = 0;
  auto at = [&](std::size_t p) { return code_point_at(input, p); };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      if (compress != -1) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 0x10 + hex_value(at(pointer));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0 || !read_ipv4_in_ipv6(input, pointer - length, address, piece_index)) return std::nullopt;
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == kEof) return std::nullopt;
    } else if (at(pointer) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress == -1) {
    if (piece_index != 8) return std::nullopt;
    return address;
  }
  // The pieces after the compressed run move to the end.
  int swaps = piece_index - compress;
  piece_index = 7;
  while (piece_index != 0 && swaps > 0) {
    std::swap(address[piece_index], address[compress + swaps - 1]);
    --piece_index;
    --swaps;
  }
  return address;
}

std::optional<Host> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  Host host;
  host.kind = input.empty() ? HostKind::empty : HostKind::opaque;
  append_encoded(host.text, input, c0_control_set);
  return host;
}

std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    std::string text = "[";
    text += serialize_ipv6(*address);
    text += ']';
    return Host{HostKind::ipv6, std::move(text)};
  }
  if (is_opaque) return parse_opaque_host(input);

  // UTF-8 decode without BOM of the percent-decoded input: invalid sequences
  // become U+FFFD, and a leading U+FEFF stays (IDNA maps it to nothing).
  std::string domain;
  if (input.find('%') == std::string_view::npos) {
    domain.assign(input);
  } else {
    domain = percent_decode(input);
    if (!is_valid_utf8(domain)) domain = scalar_values(domain);
  }
  auto ascii_domain = domain_to_ascii(std::move(domain));
  if (!ascii_domain) return std::nullopt;
  if (ends_in_a_number(*ascii_domain)) {
    auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::nullopt;
    return Host{HostKind::ipv4, serialize_ipv4(*address)};
  }
  return Host{HostKind::domain, std::move(*ascii_domain)};
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
  return out;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) { best = j - i; compress = i; }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

}  // namespace shellkit::url::detail
