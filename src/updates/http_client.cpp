// The update client's requests: what each one is decided here (its proxy, its
// trust), carried out by the HTTP module, which is loaded on the first one
// (http_module.hpp, curl_transport.cpp).
#include "updates/http_client.hpp"

#include <cstdlib>

#include "config/dev_trust.hpp"
#include "updates/http_module.hpp"
#include "updates/http_transport.hpp"
#include "updates/proxy_resolver.hpp"

namespace ormi::updates {
namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

}  // namespace

shellkit::Result<StreamResult> get_streaming(const HttpRequest& request, const StreamHandlers& handlers) {
  for (const Header& h : request.headers) {
    TRY(validate_header(h.name, h.value));
  }
  if (request.cancel && request.cancel->load()) return shellkit::fail("request cancelled");
  auto transport = TRY(http_module::transport());

  TransportRequest t{request, std::nullopt, {}, {}, {}};
  // The request's own proxy, else the desktop's (updates/proxy_resolver.hpp).
  const ProxyChoice proxy = request.proxy ? ProxyChoice{ProxyChoice::Kind::proxy, *request.proxy}
                                          : desktop_proxy(request.url);
  if (proxy.kind != ProxyChoice::Kind::environment) t.proxy = proxy.url;
  // The system's certificate authorities (SSL_CERT_FILE and SSL_CERT_DIR where
  // set), and in non-release builds the development certificate for the
  // service host, in a bundle after the system's.
  t.ca_file = env_or("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  t.ca_dir = env_or("SSL_CERT_DIR", "/etc/ssl/certs");
  t.ca_bundle = config::dev_trust_bundle(request.url, t.ca_file);
  return transport->get_streaming(t, handlers);
}

shellkit::Result<HttpResponse> get(const HttpRequest& request, std::size_t max_body) {
  HttpResponse response;
  bool too_large = false;
  StreamHandlers handlers;
  handlers.on_head = [&](const HttpHead& head) {
    // A declared length beyond the limit is refused before any body arrives.
    auto length = content_length(head.headers);
    too_large = length && *length > max_body;
    return !too_large;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (chunk.size() > max_body - response.body.size()) {
      too_large = true;
      return false;
    }
    response.body.append(chunk);
    return true;
  };
  auto result = get_streaming(request, handlers);
  if (too_large) {
    return shellkit::fail("response body exceeds the limit of " + std::to_string(max_body) + " bytes");
  }
  if (!result) return result.error();
  response.head = std::move(result->head);
  return response;
}

}  // namespace ormi::updates
