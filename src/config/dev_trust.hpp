// The development-only trust setting. A non-release build may carry PEM
// certificates (ORMI_DEV_TRUST_CA; the local-service build's throwaway
// certificate by default): a development authority, or the server's own
// certificate. A certificate of the service origin's host that it signed for
// that host is accepted by the web views (platform/tls_trust.hpp) and by the
// update client (as a trust anchor) alike, beside the system's trust store.
// Release builds refuse the setting at configure time and compile it out here
// as well.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ormi::config {

struct DevTrust {
  std::string_view pem;  // one or more PEM certificates
  std::string host;      // the service origin's host, as a URL parser writes it
};

// The build's development trust, or none (release builds, or no certificate set).
std::optional<DevTrust> dev_trust();

// Whether the development trust covers a request to `url`: an https URL whose
// host is the service origin's host (any port).
bool dev_trust_covers(std::string_view url);

// The CA bundle for a request to `url` when the development trust covers it:
// the PEM file `system_bundle` (left out when it cannot be read or exceeds
// `bundle_limit` bytes) followed by the development certificate. Empty when
// the trust does not cover `url`, so the system store applies alone.
inline constexpr std::size_t bundle_limit = 8u * 1024u * 1024u;
std::string dev_trust_bundle(std::string_view url, const std::string& system_bundle);

}  // namespace ormi::config
