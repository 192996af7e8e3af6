// Certificates that the application trusts for a host beside the system's
// store (a development authority, for instance), applied to the web views.
//
// The engine takes an extra certificate for a host only as that exact server
// certificate (webkit_web_context_allow_tls_certificate_for_host). So when a
// load from such a host fails on its certificate, the peer's certificate is
// verified here against the trusted ones, as authorities and with the host's
// identity (GIO's own verification); if it holds, the engine is told to accept
// that certificate for the host and the page loads again. Each certificate is
// taken at most once, and at most `max_accepted` of them, so a server whose
// certificates keep failing cannot keep a page reloading. Main thread only.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <set>
#include <string>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/gobject.hpp"

namespace shellkit {

class TlsTrust {
 public:
  static constexpr std::size_t max_accepted = 16;

  TlsTrust(WebKitWebContext* web_context, const std::vector<TrustedCertificate>& trusted);
  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;

  // Whether any certificate is trusted at all (nothing to watch otherwise).
  bool active() const { return !authorities_.empty(); }

  // Watches the loads that a page makes (not its own document's) for
  // certificate failures; on one that the trust covers, the page loads again.
  void watch(WebKitWebView* view);

  // A failed load of `uri` in `view` (its document's, from the view's
  // "load-failed-with-tls-errors"): true when the trust covers the peer's
  // certificate, which is then accepted, and `uri` is loaded again.
  bool recover_document(WebKitWebView* view, const char* uri, GTlsCertificate* peer);

  // Accepts `peer` for the host of the https `uri` when a trusted certificate
  // for that host signed it for that host (chain and identity), and it was not
  // accepted before; true when it was accepted now.
  // test seam: without a web context only the decision is made.
  bool accept(const char* uri, GTlsCertificate* peer);

 private:
  struct Authority {
    GObjectPtr<GTlsCertificate> certificate;
    std::string host;
  };

  static void on_resource(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*, gpointer self);

  WebKitWebContext* web_context_;
  std::vector<Authority> authorities_;
  std::set<std::string> accepted_;  // DER bytes of the certificates accepted so far
};

}  // namespace shellkit
