// The boundary between the update client and libcurl. The HTTP module
// (libormi-http.so, built from curl_transport.cpp) is the only part of the
// shell linked with libcurl; http_module.cpp loads it on the first request,
// so libcurl and its TLS stack stay out of the start-up. The client decides
// everything about a request (its proxy, its trust) before it gets here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "updates/http_client.hpp"

namespace ormi::updates {

// One GET as the module carries it out.
struct TransportRequest {
  const HttpRequest& request;  // URL, headers, timeout, user agent, cancel flag
  // The proxy URL; "" for none; unset: libcurl's own environment rules.
  std::optional<std::string> proxy;
  // The trust store for the server and an https proxy. `ca_bundle`, when not
  // empty, is a PEM bundle used instead of `ca_file` (the system's bundle and
  // the development certificate).
  std::string ca_file;
  std::string ca_dir;
  std::string ca_bundle;
};

// What the module gives the shell: one typed entry, from the same build.
struct HttpTransport {
  std::string_view version;  // the build's version
  unsigned interface;        // http_transport_interface
  shellkit::Result<StreamResult> (*get_streaming)(const TransportRequest&, const StreamHandlers&);
};

// Raised whenever TransportRequest, HttpTransport or what they carry change.
inline constexpr unsigned http_transport_interface = 1;

// The module's file name, and the name of its entry.
inline constexpr std::string_view http_module_name = "libormi-http.so";
inline constexpr const char* http_transport_entry = "ormi_http_transport";

}  // namespace ormi::updates

// The entry the module exports (looked up by name; never linked against).
extern "C" const ormi::updates::HttpTransport* ormi_http_transport();
