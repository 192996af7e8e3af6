// Base64 with the standard alphabet of RFC 4648 ("+" and "/"), padding required,
// no whitespace: the form in which the release signature and the public key travel.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ormi::updates {

// The decoded bytes, or a message naming what is wrong with the text:
//   "Invalid base64 symbol <c> at offset <n>"   a character outside the alphabet,
//                                                or a "=" before the end
//   "Invalid base64 padding"                     padding missing or in excess
//   "Invalid base64 last symbol at offset <n>"   unused bits of the last symbol not zero
//   "Invalid base64 length"                      a lone symbol left over at the end
shellkit::Result<std::string> base64_decode(std::string_view text);

std::string base64_encode(std::string_view bytes);

}  // namespace ormi::updates
