// UTS #46 ToASCII as the URL Standard's domain to ASCII runs it when it is not
// strict: CheckHyphens off, CheckBidi on, CheckJoiners on, UseSTD3ASCIIRules
// off, nontransitional processing, VerifyDnsLength off.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shellkit::url::detail {

// ToASCII of a whole domain (well-formed UTF-8): the A-label form, or
// std::nullopt where it reports an error that these options leave on. The
// result may be empty or hold forbidden domain code points; the host parser
// checks those.
std::optional<std::string> uts46_to_ascii(std::string_view domain);

}  // namespace shellkit::url::detail
