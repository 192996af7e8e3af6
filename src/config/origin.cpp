/*
 * Parses a URL and turns both a parse failure and the origin text "null" into nullopt.
 */
#include "config/origin.hpp"

#include "platform/url/url.hpp"

namespace ormi::config {

std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = shellkit::url::parse(url);
  if (!parsed) return std::nullopt;
  std::string origin = parsed->origin();
  if (origin == "null") return std::nullopt;
  return origin;
}

}  // namespace ormi::config
