// The ASCII serialization of a URL's origin ("https://host:port"), or nothing
// for URLs that do not parse or have an opaque origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ormi::config {

std::optional<std::string> origin_of(std::string_view url);

}  // namespace ormi::config
