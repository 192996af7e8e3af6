#include "config/origin.hpp"

#include <algorithm>
#include <cctype>

namespace ormi::config {

// Interim reading of special-scheme origins until the full URL parser is wired in.
std::optional<std::string> origin_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string host(rest.substr(0, end));
  if (host.empty() || host.find('@') != std::string::npos) return std::nullopt;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if ((scheme == "https" && host.size() > 4 && host.ends_with(":443")) ||
      (scheme == "http" && host.size() > 3 && host.ends_with(":80"))) {
    host.erase(host.rfind(':'));
  }
  return scheme + "://" + host;
}

}  // namespace ormi::config
