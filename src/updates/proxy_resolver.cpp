#include "updates/proxy_resolver.hpp"

#include <gio/gio.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "platform/gobject.hpp"
#include "platform/core/log.hpp"
#include "platform/url/url.hpp"

namespace ormi::updates {

namespace {

constexpr std::size_t max_answers = 16;
constexpr std::size_t max_answer_bytes = 2048;
// After a lookup is cancelled, the time it gets to come back.
constexpr std::chrono::milliseconds cancel_grace{200};

struct SchemeMapping {
  std::string_view gio;
  std::string_view curl;
  std::uint16_t default_port;
};

// What GIO's proxy URIs are called in libcurl's proxy strings.
constexpr std::array<SchemeMapping, 6> schemes{{
    {"http", "http", 80},
    {"https", "https", 443},
    {"socks", "socks5h", 1080},
    {"socks5", "socks5h", 1080},
    {"socks4a", "socks4a", 1080},
    {"socks4", "socks4", 1080},
}};

// One answer as a libcurl proxy string, or why it is not one.
std::optional<std::string> curl_proxy(std::string_view answer, std::string& why) {
  if (answer.size() > max_answer_bytes) {
    why = "longer than " + std::to_string(max_answer_bytes) + " bytes";
    return std::nullopt;
  }
  auto url = shellkit::url::parse(answer);
  if (!url) {
    why = "not a URI";
    return std::nullopt;
  }
  const SchemeMapping* mapping = nullptr;
  for (const SchemeMapping& m : schemes) {
    if (url->scheme() == m.gio) mapping = &m;
  }
  if (!mapping) {
    why = "scheme `" + url->scheme() + "` is not one libcurl takes";
    return std::nullopt;
  }
  const std::string host = url->hostname();
  if (host.empty() || url->has_opaque_path()) {
    why = "no proxy host";
    return std::nullopt;
  }
  std::string out = std::string(mapping->curl) + "://";
  if (url->includes_credentials()) {
    out += url->username();
    if (!url->password().empty()) out += ":" + url->password();
    out += "@";
  }
  // libcurl takes 1080 for a proxy without a port, whatever its kind: the port is always written.
  out += host + ":" + std::to_string(url->port_number().value_or(mapping->default_port));
  return out;
}

}  // namespace

ProxyChoice choose_proxy(const std::vector<std::string>& answers) {
  std::size_t looked = 0;
  for (const std::string& answer : answers) {
    if (++looked > max_answers) break;
    if (answer == "direct://") return ProxyChoice{ProxyChoice::Kind::direct, {}};
    std::string why;
    if (auto proxy = curl_proxy(answer, why)) return ProxyChoice{ProxyChoice::Kind::proxy, std::move(*proxy)};
    if (shellkit::log::enabled(shellkit::log::Level::debug))
      shellkit::log::debug("proxy resolver answer ignored (" + why + "): " + answer.substr(0, 200));
  }
  return {};
}

ProxyChoice desktop_proxy(std::string_view url, std::chrono::milliseconds timeout) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();  // GIO's; not ours to release
  // Without glib-networking GIO answers "direct://" for everything: the
  // environment would be ignored. libcurl reads it instead.
  if (!resolver || std::string_view(G_OBJECT_TYPE_NAME(resolver)) == "GDummyProxyResolver") return {};

  // The answer arrives on a main context of this call's own. The state is
  // shared with the callback, which may come after this call has given up.
  struct Lookup {
    bool done = false;
    shellkit::GStrvPtr answers;
    std::string error;
  };
  auto lookup = std::make_shared<Lookup>();
  shellkit::GMainContextPtr context(g_main_context_new());
  auto cancel = shellkit::GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  const std::string uri(url);

  g_main_context_push_thread_default(context.get());
  g_proxy_resolver_lookup_async(
      resolver, uri.c_str(), cancel.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Lookup>> held(static_cast<std::shared_ptr<Lookup>*>(data));
        Lookup& l = **held;
        shellkit::GErrorSlot err;
        l.answers.reset(g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, err.out()));
        if (err) l.error = err.message();
        l.done = true;
      },
      new std::shared_ptr<Lookup>(lookup));

  // Iterates the context until the answer is in or `limit` has passed.
  const auto wait = [&](std::chrono::milliseconds limit) {
    bool expired = false;
    shellkit::GSourcePtr timer(g_timeout_source_new(static_cast<guint>(limit.count())));
    g_source_set_callback(
        timer.get(), [](gpointer flag) -> gboolean { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; },
        &expired, nullptr);
    g_source_attach(timer.get(), context.get());
    while (!lookup->done && !expired) g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timer.get());
  };
  wait(timeout);
  if (!lookup->done) {
    g_cancellable_cancel(cancel.get());
    wait(cancel_grace);
  }
  g_main_context_pop_thread_default(context.get());

  if (!lookup->done) {
    shellkit::log::debug("the proxy resolver did not answer for " + uri + " within " +
                         std::to_string(timeout.count()) + " ms; the environment decides");
    return {};
  }
  if (!lookup->answers) {
    shellkit::log::debug("the proxy resolver failed for " + uri + ": " + lookup->error +
                         "; the environment decides");
    return {};
  }
  std::vector<std::string> answers;
  for (char** a = lookup->answers.get(); *a && answers.size() < max_answers; ++a) answers.emplace_back(*a);
  return choose_proxy(answers);
}

}  // namespace ormi::updates
