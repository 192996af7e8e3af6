// The desktop's proxy for the update client's requests: what GIO's default
// proxy resolver (the one WebKitGTK's network stack asks, so the web views and
// the updates go the same way) answers for a URL: GNOME's proxy settings, or
// libproxy's view (the environment, KDE's settings, a PAC script).
//
// A request for which the page named a `proxy` uses that one and never asks
// here. Otherwise libcurl gets the resolver's first answer it can use:
// "direct://" means no proxy at all, http/https/SOCKS proxies are passed on
// (GIO's generic "socks" and "socks5" as "socks5h", which resolves the name at
// the proxy, as GIO's own SOCKS client does). An answer of another kind (an
// unknown scheme, a URI that does not parse, no host) is skipped with a debug
// line. No usable answer, a resolver that fails or does not answer in time,
// or GIO's dummy resolver (no glib-networking on the system): libcurl's own
// environment handling (http_proxy, https_proxy, all_proxy). The environment's
// no_proxy applies whatever the choice, as libcurl reads it for every request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ormi::updates {

struct ProxyChoice {
  enum class Kind {
    environment,  // libcurl's environment handling
    direct,       // no proxy
    proxy,        // `url`
  };
  Kind kind = Kind::environment;
  std::string url;  // for Kind::proxy: what CURLOPT_PROXY takes, with its port

  friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
};

// How long the resolver may take for one URL.
inline constexpr std::chrono::milliseconds proxy_lookup_timeout{2000};

// The choice for a resolver's answers, in the resolver's order (at most the
// first 16 are looked at).
ProxyChoice choose_proxy(const std::vector<std::string>& answers);

// Asks GIO's default resolver about `url` (blocking the calling worker for at
// most `timeout` and a short grace for a cancelled lookup to return).
ProxyChoice desktop_proxy(std::string_view url, std::chrono::milliseconds timeout = proxy_lookup_timeout);

}  // namespace ormi::updates
