/*
 * Decides whether a server certificate that failed in a web view is vouched for by a certificate
 * configured for that host, and starts the load again if so. The constructor turns the configured
 * PEM texts into authorities_, the list that accept() later searches. Two paths lead to accept():
 * recover_document() for a document, and the handler that watch() causes to be attached to each
 * other resource. Both share accepted_, and both queue a LoadAgain on the main loop only after
 * accept() has returned true.
 */
#include "platform/tls_trust.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include "platform/core/log.hpp"
#include "platform/ui_signals.hpp"

namespace shellkit {

namespace {

// Each certificate of a PEM text, in order.
std::vector<std::string> pem_certificates(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  // Each search resumes just past the previous end marker. With a block starting at 0 and its
  // 25-character end marker at 100, 125 characters are copied and the next search starts at 125.
  for (std::size_t at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at)) {
    const std::size_t stop = pem.find(end, at);
    // A block with no end marker after it is dropped; the blocks found before it are kept.
    if (stop == std::string_view::npos) break;
    out.emplace_back(pem.substr(at, stop + end.size() - at));
    at = stop + end.size();
  }
  return out;
}

std::string der_of(GTlsCertificate* certificate) {
  GByteArray* raw = nullptr;
  // The property getter hands over a reference of its own, which the smart pointer below releases.
  g_object_get(certificate, "certificate", &raw, nullptr);
  GByteArrayPtr der(raw);
  if (!der) return {};
  // The length is passed explicitly because DER may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(der->data), der->len);
}

struct HttpsTarget {
  std::string host;
  guint16 port = 443;
};

std::optional<HttpsTarget> https_target(const char* uri) {
  if (!uri) return std::nullopt;
  GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  if (!parsed) return std::nullopt;
  const char* scheme = g_uri_get_scheme(parsed.get());
  const char* host = g_uri_get_host(parsed.get());
  if (!scheme || g_ascii_strcasecmp(scheme, "https") != 0 || !host || !*host) return std::nullopt;
  const int port = g_uri_get_port(parsed.get());
  return HttpsTarget{host, static_cast<guint16>(port > 0 ? port : 443)};
}

// A load to start again once the signal that asked for it has returned;
// nothing happens when the view has gone meanwhile.
struct LoadAgain {
  GWeakRef view;
  std::string uri;  // empty: reload what the view shows

  LoadAgain(WebKitWebView* v, std::string u) : uri(std::move(u)) { g_weak_ref_init(&view, v); }
  ~LoadAgain() { g_weak_ref_clear(&view); }
  // GLib remembers the address of an initialised weak reference, so the object must stay where it
  // was built.
  LoadAgain(const LoadAgain&) = delete;
  LoadAgain& operator=(const LoadAgain&) = delete;

  static void post(WebKitWebView* view, std::string uri) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* again = static_cast<LoadAgain*>(data);
          // The weak reference yields a strong one or null, so the view stays alive through the
          // call below.
          auto view = GObjectPtr<WebKitWebView>::adopt(static_cast<WebKitWebView*>(g_weak_ref_get(&again->view)));
          if (!view) return G_SOURCE_REMOVE;
          if (again->uri.empty()) webkit_web_view_reload(view.get());
          else webkit_web_view_load_uri(view.get(), again->uri.c_str());
          return G_SOURCE_REMOVE;
        },
        new LoadAgain(view, std::move(uri)), [](gpointer data) { delete static_cast<LoadAgain*>(data); });
  }
};

// The view a watched resource belongs to, and the trust that watches it.
struct ResourceWatch {
  // Borrowed: the trust must outlive the handler that holds this.
  TlsTrust* trust;
  GWeakRef view;
};

}  // namespace

TlsTrust::TlsTrust(WebKitWebContext* web_context, const std::vector<TrustedCertificate>& trusted)
    : web_context_(web_context) {
  for (const auto& t : trusted) {
    for (const auto& pem : pem_certificates(t.pem)) {
      GErrorSlot err;
      auto certificate = GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_pem(pem.c_str(), -1, err.out()));
      if (!certificate) {
        log::warning("ignoring a trusted certificate that does not parse: " + err.message());
        continue;
      }
      authorities_.push_back({std::move(certificate), t.host});
    }
  }
}

bool TlsTrust::accept(const char* uri, GTlsCertificate* peer) {
  if (!peer) return false;
  auto target = https_target(uri);
  if (!target) return false;
  std::string der = der_of(peer);
  // When three images fail on the same certificate, the first call can succeed and the other two
  // stop here, so the page reloads once.
  if (der.empty() || accepted_.count(der) || accepted_.size() >= max_accepted) return false;
  auto identity = GObjectPtr<GSocketConnectable>::adopt(g_network_address_new(target->host.c_str(), target->port));
  for (const auto& authority : authorities_) {
    if (g_ascii_strcasecmp(authority.host.c_str(), target->host.c_str()) != 0) continue;
    // The result is a set of error flags, so a single one, such as a wrong name or an expired
    // date, moves on to the next authority.
    if (g_tls_certificate_verify(peer, identity.get(), authority.certificate.get()) != 0) continue;
    if (web_context_) webkit_web_context_allow_tls_certificate_for_host(web_context_, peer, target->host.c_str());
    accepted_.insert(std::move(der));
    log::debug("accepted a certificate that a trusted certificate signed for " + target->host);
    return true;
  }
  return false;
}

bool TlsTrust::recover_document(WebKitWebView* view, const char* uri, GTlsCertificate* peer) {
  if (!accept(uri, peer)) return false;
  // A null uri never gets this far, because accept() has already refused it.
  LoadAgain::post(view, uri);
  return true;
}

void TlsTrust::watch(WebKitWebView* view) {
  connect(view, signals::resource_load_started, on_resource, this);
}

void TlsTrust::on_resource(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*, gpointer self) {
  // The document's own load reports its failure to the window instead.
  if (resource == webkit_web_view_get_main_resource(view)) return;
  // The signal connection owns this; its destroy callback below frees it, whether or not the
  // signal ever fired.
  auto* watch = new ResourceWatch{static_cast<TlsTrust*>(self), {}};
  g_weak_ref_init(&watch->view, view);
  g_signal_connect_data(
      resource, "failed-with-tls-errors",
      G_CALLBACK(+[](WebKitWebResource* failed, GTlsCertificate* peer, GTlsCertificateFlags, gpointer data) {
        auto* w = static_cast<ResourceWatch*>(data);
        auto page = GObjectPtr<WebKitWebView>::adopt(static_cast<WebKitWebView*>(g_weak_ref_get(&w->view)));
        // The page asked for something it could not have: once the certificate
        // is accepted, the page starts again and asks anew.
        if (page && w->trust->accept(webkit_web_resource_get_uri(failed), peer)) LoadAgain::post(page.get(), {});
      }),
      watch,
      [](gpointer data, GClosure*) {
        auto* w = static_cast<ResourceWatch*>(data);
        // Unregisters the weak reference from GLib before its memory is freed.
        g_weak_ref_clear(&w->view);
        delete w;
      },
      GConnectFlags(0));
}

}  // namespace shellkit
