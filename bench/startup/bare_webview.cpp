// The baseline the shell is measured against: a bare WebKitGTK window with the
// engine's default settings that loads one page, and nothing else.
//
//   ormi_bench_bare_webview --url URL [--cert PEM] [--start-page FILE] [--phases] [--bridge] [--windows]
//                           [--share-process] [--sandbox [--sandbox-path DIR]...] [--reload-on-crash]
//
// --start-page  open every window on FILE served under the custom scheme
//            "bare" (bare://local/index.html, secure and local as the shell's
//            own scheme) instead of URL: the same start-up as the shell's start
//            page, which waits, probes URL and replaces itself with it (the page
//            is the shell's own, with the service origin filled in).
// --phases   write start-up milestones to standard error as the shell's
//            developer log does ("[debug] phase NAME MICROSECONDS [DETAIL]",
//            monotonic clock): toolkit, context, window, page loads and fetches.
// --cert     accept this certificate for the URL's host (the build's throwaway
//            service certificate), as the shell's test build does.
// --bridge   a script message handler "bench" that answers every message with a
//            fixed JSON text: the bare page -> native -> page round trip.
// --windows  script message handlers for window creation and event fan-out:
//            "open" (a new window on URL?aux=N), "close" (the calling window),
//            "listen" {event, id} and "emit" {event, payload}, which calls
//            window.__bareReceive(id, payload) once per listener through
//            webkit_web_view_evaluate_javascript.
// --share-process  a later window's web view is a related view of the first
//            window still open, so every window's pages run in one web process
//            (the shell's process model); without it each window has its own.
// --sandbox  the engine's web-process sandbox on as the shell turns it on
//            (shellkit::enable_web_sandbox: the same probe of bubblewrap and the
//            D-Bus proxy, and off with the same warning where that fails), with
//            each --sandbox-path DIR readable inside it (the shell adds its web
//            extension folder), and the web processes' caches confined to a
//            folder of this program's as the shell confines its own
//            (shellkit::confine_web_process_caches).
// --reload-on-crash  reload a window's page when its web process ends.
//
// Every window gets its own user content manager so that a handler knows the
// web view that sent the message.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gobject.hpp"
#include "platform/load_trace.hpp"
#include "platform/core/log.hpp"
#include "platform/core/phase_log.hpp"
#include "platform/sandbox.hpp"

namespace {

using shellkit::GCharPtr;
using shellkit::GErrorSlot;
using shellkit::GObjectPtr;


struct Options {
  std::string url;
  std::string cert;
  std::string start_page;  // the file's bytes once read
  bool bridge = false;
  bool windows = false;
  bool share_process = false;
  bool sandbox = false;
  std::vector<std::filesystem::path> sandbox_paths;
  bool reload_on_crash = false;
};

class Bare;

struct View {
  Bare* owner = nullptr;
  GtkWindow* window = nullptr;       // owned by GTK once shown
  WebKitWebView* view = nullptr;     // owned by the window
  GObjectPtr<WebKitUserContentManager> scripts;
  bool main = false;
};

struct Listener {
  View* view;
  std::string event;
  long long id;
};

class Bare {
 public:
  // `sandbox`: with --sandbox, its probe, started before the toolkit as the shell starts it.
  Bare(Options options, shellkit::SandboxProbe* sandbox) : options_(std::move(options)) {
    context_ = webkit_web_context_get_default();
    if (sandbox) {
      if (auto on = shellkit::enable_web_sandbox(context_, options_.sandbox_paths, *sandbox); !on) {
        std::fprintf(stderr, "bare_webview: web processes run without the sandbox: %s\n", on.message().c_str());
      }
    }
    if (!options_.cert.empty()) trust(options_.cert);
    if (!options_.start_page.empty()) {
      webkit_web_context_register_uri_scheme(context_, "bare", serve_start_page, &options_.start_page, nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
      webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
      webkit_security_manager_register_uri_scheme_as_local(security, "bare");
    }
    shellkit::log::phase("web-context-built");
  }

  // Where a new window starts: the local start page, or URL itself.
  std::string first_page(const std::string& uri) const {
    return options_.start_page.empty() ? uri : std::string(start_page_uri);
  }

  void open(const std::string& uri, bool main) {
    auto v = std::make_unique<View>();
    v->owner = this;
    v->main = main;
    v->scripts = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    if (options_.bridge) handle(*v, "bench", G_CALLBACK(on_bench));
    if (options_.windows) {
      handle(*v, "open", G_CALLBACK(on_open));
      handle(*v, "close", G_CALLBACK(on_close));
      handle(*v, "listen", G_CALLBACK(on_listen));
      handle(*v, "emit", G_CALLBACK(on_emit));
    }
    v->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(v->window, "bare");
    gtk_window_set_default_size(v->window, 1280, 820);
    // A related view takes the web context, and the web process, of the view it is related to.
    WebKitWebView* related = options_.share_process && !views_.empty() ? views_.front()->view : nullptr;
    v->view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                     "user-content-manager", v->scripts.get(), nullptr)
                                      : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                     "user-content-manager", v->scripts.get(), nullptr));
    gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->view));
    g_signal_connect(v->window, "destroy", G_CALLBACK(on_destroy), v.get());
    if (options_.reload_on_crash) {
      g_signal_connect(v->view, "web-process-terminated",
                       G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
                         webkit_web_view_reload(view);
                       }),
                       nullptr);
    }
    // The page learns its window's name, as the shell's pages learn their label.
    std::string label_script = "window.__bareLabel = '" + std::string(main ? "main" : "aux-") +
                               (main ? "" : std::to_string(opened_)) + "';";
    WebKitUserScript* label = webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(v->scripts.get(), label);
    webkit_user_script_unref(label);
    webkit_web_view_load_uri(v->view, first_page(uri).c_str());
    gtk_widget_show_all(GTK_WIDGET(v->window));
    shellkit::trace_page_loads(v->view, main ? "main" : "aux-" + std::to_string(opened_));
    views_.push_back(std::move(v));
  }

  const Options& options() const { return options_; }

 private:
  void trust(const std::string& pem_path) {
    GErrorSlot err;
    auto cert = GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(pem_path.c_str(), err.out()));
    if (!cert) {
      std::fprintf(stderr, "bare_webview: %s: %s\n", pem_path.c_str(), err.message().c_str());
      return;
    }
    shellkit::GUriPtr uri(g_uri_parse(options_.url.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (uri) webkit_web_context_allow_tls_certificate_for_host(context_, cert.get(), g_uri_get_host(uri.get()));
  }

  static constexpr const char* start_page_uri = "bare://local/index.html";

  static void serve_start_page(WebKitURISchemeRequest* request, gpointer page) {
    const auto* text = static_cast<const std::string*>(page);
    auto stream = GObjectPtr<GInputStream>::adopt(
        g_memory_input_stream_new_from_data(text->data(), static_cast<gssize>(text->size()), nullptr));
    webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(text->size()), "text/html");
  }

  static void handle(View& v, const char* name, GCallback callback) {
    webkit_user_content_manager_register_script_message_handler_with_reply(v.scripts.get(), name, nullptr);
    std::string signal = std::string("script-message-with-reply-received::") + name;
    g_signal_connect(v.scripts.get(), signal.c_str(), callback, &v);
  }

  static void answer(JSCValue* value, WebKitScriptMessageReply* reply, const char* text) {
    auto result = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(jsc_value_get_context(value), text));
    webkit_script_message_reply_return_value(reply, result.get());
  }

  static std::string text_of(JSCValue* value) {
    GCharPtr s(jsc_value_to_string(value));
    return s ? s.get() : "";
  }

  // The page sends a JSON request text, taken out of the engine as the shell takes
  // its payloads; the answer is the JSON text the page parses.
  static gboolean on_bench(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, View*) {
    const std::string request = text_of(value);
    answer(value, reply, request.empty() ? "{\"ok\":false,\"error\":\"empty request\"}"
                                         : "{\"ok\":true,\"value\":\"0.2.9\"}");
    return TRUE;
  }

  static gboolean on_open(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, View* v) {
    Bare* self = v->owner;
    std::string uri = self->options_.url + (self->options_.url.find('?') == std::string::npos ? "?" : "&") +
                      "aux=" + std::to_string(++self->opened_);
    self->open(uri, false);
    answer(value, reply, "null");
    return TRUE;
  }

  static gboolean on_close(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, View* v) {
    answer(value, reply, "null");
    // Destroyed from the loop, not inside the engine's message dispatch.
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer w) -> gboolean {
      gtk_widget_destroy(GTK_WIDGET(w));
      return G_SOURCE_REMOVE;
    }, g_object_ref(v->window), g_object_unref);
    return TRUE;
  }

  static std::string property(JSCValue* object, const char* name) {
    auto p = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(object, name));
    return p ? text_of(p.get()) : "";
  }

  static gboolean on_listen(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, View* v) {
    v->owner->listeners_.push_back({v, property(value, "event"), std::stoll(property(value, "id"))});
    answer(value, reply, "null");
    return TRUE;
  }

  // One evaluate_javascript per listener, as an event reaches each listening
  // page separately.
  static gboolean on_emit(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, View* v) {
    std::string event = property(value, "event");
    auto payload = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(value, "payload"));
    GCharPtr json(payload ? jsc_value_to_json(payload.get(), 0) : nullptr);
    std::string payload_json = json ? json.get() : "null";
    for (const Listener& l : v->owner->listeners_) {
      if (l.event != event) continue;
      std::string script = "window.__bareReceive(" + std::to_string(l.id) + "," + payload_json + ")";
      webkit_web_view_evaluate_javascript(l.view->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
    answer(value, reply, "null");
    return TRUE;
  }

  static void on_destroy(GtkWidget*, View* v) {
    Bare* self = v->owner;
    bool main = v->main;
    g_signal_handlers_disconnect_by_data(v->scripts.get(), v);
    self->listeners_.remove_if([v](const Listener& l) { return l.view == v; });
    for (auto it = self->views_.begin(); it != self->views_.end(); ++it) {
      if (it->get() == v) {
        self->views_.erase(it);
        break;
      }
    }
    if (main) gtk_main_quit();
  }

  Options options_;
  WebKitWebContext* context_ = nullptr;  // the default context, owned by WebKit
  std::vector<std::unique_ptr<View>> views_;
  std::list<Listener> listeners_;
  int opened_ = 0;
};

}  // namespace

bool read_file(const char* path, std::string& out) {
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path, &bytes, &size, nullptr)) return false;
  out.assign(bytes, size);
  g_free(bytes);
  return true;
}

int main(int argc, char** argv) {
  bool sandbox = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--phases") {
      shellkit::log::install_sink(shellkit::log::stderr_sink(), shellkit::log::Level::debug);
    }
    sandbox = sandbox || std::string_view(argv[i]) == "--sandbox";
  }
  shellkit::log::phase("library-loaded");
  // Before any thread starts: it sets the environment.
  if (sandbox) shellkit::confine_web_process_caches(std::filesystem::path(g_get_user_cache_dir()) / "ormi-bench-bare");
  std::optional<shellkit::SandboxProbe> probe;
  if (sandbox) probe.emplace(shellkit::SandboxProbe::start());
  gtk_init(&argc, &argv);
  shellkit::log::phase("toolkit-initialized");
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--url" && i + 1 < argc) o.url = argv[++i];
    else if (a == "--cert" && i + 1 < argc) o.cert = argv[++i];
    else if (a == "--start-page" && i + 1 < argc) {
      if (!read_file(argv[++i], o.start_page) || o.start_page.empty()) {
        std::fprintf(stderr, "bare_webview: cannot read %s\n", argv[i]);
        return 2;
      }
    } else if (a == "--phases") continue;
    else if (a == "--bridge") o.bridge = true;
    else if (a == "--windows") o.windows = true;
    else if (a == "--share-process") o.share_process = true;
    else if (a == "--sandbox") o.sandbox = true;
    else if (a == "--sandbox-path" && i + 1 < argc) o.sandbox_paths.emplace_back(argv[++i]);
    else if (a == "--reload-on-crash") o.reload_on_crash = true;
    else {
      std::fprintf(stderr,
                   "usage: %s --url URL [--cert PEM] [--start-page FILE] [--phases] [--bridge] [--windows]"
                   " [--share-process] [--sandbox] [--sandbox-path DIR]... [--reload-on-crash]\n",
                   argv[0]);
      return 2;
    }
  }
  if (o.url.empty()) {
    std::fprintf(stderr, "bare_webview: --url is required\n");
    return 2;
  }
  Bare bare(o, probe ? &*probe : nullptr);
  bare.open(o.url, true);
  gtk_main();
  return 0;
}
