// The host parser and its parts: IPv4 (with the hex and octal forms), IPv6,
// opaque hosts of non-special URLs and domain to ASCII.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace shellkit::url::detail {

using Ipv6Address = std::array<std::uint16_t, 8>;

// The host parser. `input` is UTF-8; `is_opaque` is set for non-special URLs.
std::optional<Host> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII with beStrict false. `domain` is well-formed UTF-8; an
// ASCII domain is lowercased in place and returned.
std::optional<std::string> domain_to_ascii(std::string domain);

bool ends_in_a_number(std::string_view input);
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
std::optional<Ipv6Address> parse_ipv6(std::string_view input);
std::optional<Host> parse_opaque_host(std::string_view input);

std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const Ipv6Address& address);  // without brackets

}  // namespace shellkit::url::detail
