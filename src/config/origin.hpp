// Origins and sites of URLs: the ASCII serialization of a URL's origin
// ("https://host:port"), and whether a URL lies on an origin's own site.
#pragma once

#include <libpsl.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_handle.hpp"

namespace ormi::config {

// Nothing for URLs that do not parse or have an opaque origin.
std::optional<std::string> origin_of(std::string_view url);

// The public suffix list, as libpsl has it (the newer of the system's list
// and the library's own copy).
class PublicSuffixList {
 public:
  PublicSuffixList();
  // The registrable domain of a lower-case ASCII domain (its public suffix and
  // one label more), or nothing for a public suffix itself.
  std::optional<std::string> registrable_domain(std::string_view domain) const;

 private:
  shellkit::UniqueHandle<psl_ctx_t, psl_free> list_;
};

// Whether `url` lies on the site of `origin`: the same scheme and port, and a
// host that is the registrable domain of the origin's host or a name under it.
// An origin whose host has no registrable domain (an IP address, a name such
// as "localhost", a public suffix) is a site of its own alone.
bool on_site_of(const PublicSuffixList& suffixes, std::string_view url, std::string_view origin);

}  // namespace ormi::config
