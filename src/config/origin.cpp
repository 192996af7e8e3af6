/*
 * Compares URLs by origin and by site on top of the URL parser and libpsl. An opaque origin, which
 * the parser writes as "null", is never treated as equal to another.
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

PublicSuffixList::PublicSuffixList() : list_(psl_latest(nullptr)) {}

std::optional<std::string> PublicSuffixList::registrable_domain(std::string_view domain) const {
  // Falls back to the library's built-in list when no list was loaded; that one is not owned by
  // the handle.
  const psl_ctx_t* list = list_ ? list_.get() : psl_builtin();
  if (!list) return std::nullopt;
  // The C function needs a terminated string, and its result points into this copy, so it is
  // copied again before returning.
  const std::string name(domain);
  const char* registrable = psl_registrable_domain(list, name.c_str());
  if (!registrable) return std::nullopt;
  return std::string(registrable);
}

bool on_site_of(const PublicSuffixList& suffixes, std::string_view url, std::string_view origin) {
  auto target = shellkit::url::parse(url);
  auto site = shellkit::url::parse(origin);
  if (!target || !site || target->origin() == "null" || site->origin() == "null") return false;
  // Equal origins are accepted before the domain checks, which is how IP addresses and "localhost"
  // match themselves.
  if (target->origin() == site->origin()) return true;
  if (target->scheme() != site->scheme() || target->port_number() != site->port_number()) return false;
  const auto& site_host = site->host_record();
  const auto& target_host = target->host_record();
  if (!site_host || !target_host || site_host->kind != shellkit::url::HostKind::domain ||
      target_host->kind != shellkit::url::HostKind::domain) {
    return false;
  }
  auto registrable = suffixes.registrable_domain(site_host->text);
  if (!registrable) return false;
  const std::string& host = target_host->text;
  // The dot check keeps to whole labels: for "example.org", "a.example.org" has a dot at index 1
  // and passes, while "notexample.org" has "t" at index 2 and fails.
  return host == *registrable ||
         (host.size() > registrable->size() && host.ends_with(*registrable) &&
          host[host.size() - registrable->size() - 1] == '.');
}

}  // namespace ormi::config
