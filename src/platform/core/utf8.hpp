// UTF-8 well-formedness (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shellkit {

bool is_valid_utf8(std::string_view bytes);

// One step of a UTF-8 decoder: the length of the well-formed sequence that
// `bytes` starts with, or 0 when it does not start with one (or is empty).
// Then `invalid` is the length of the maximal invalid subpart there, the bytes
// that one U+FFFD stands for in a decoder that replaces errors.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t& invalid);

// `bytes` decoded as UTF-8 with replacement, as the Encoding Standard's UTF-8
// decoder does, and encoded again: well-formed UTF-8 with one U+FFFD for each
// maximal invalid subpart ("\xE2\x82" is one U+FFFD, not two).
std::string utf8_with_replacement(std::string_view bytes);

}  // namespace shellkit
