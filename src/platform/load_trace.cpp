/*
 * Logs the stages of a page's load, and of the resources it fetches, as phases marked with the
 * window's label. trace_page_loads hooks the view's signals, and on_resource_started hooks each
 * fetched resource in turn. The label also stays on the view itself, where trace_asset_request
 * looks it up. With debug logging off, neither entry point does anything.
 */
#include "platform/load_trace.hpp"

#include "platform/core/log.hpp"
#include "platform/core/phase_log.hpp"

namespace shellkit {
namespace {

constexpr const char* label_key = "shellkit-trace-label";

std::string detail(const char* label, const char* uri) {
  return std::string(label) + " " + (uri ? uri : "");
}

// Runs when a handler's closure is freed, so each connection must be given its own g_strdup copy.
void free_label(gpointer label, GClosure*) { g_free(label); }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer label) {
  const char* name = event == WEBKIT_LOAD_STARTED     ? "load-started"
                     : event == WEBKIT_LOAD_COMMITTED ? "load-committed"
                     : event == WEBKIT_LOAD_FINISHED  ? "load-finished"
                                                      : "load-redirected";
  log::phase(name, detail(static_cast<const char*>(label), webkit_web_view_get_uri(view)));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer label) {
  log::phase("load-failed", detail(static_cast<const char*>(label), uri));
  // FALSE lets WebKit go on to its own handling of the error.
  return FALSE;
}

void on_resource_finished(WebKitWebResource* resource, gpointer label) {
  log::phase("resource-finished", detail(static_cast<const char*>(label), webkit_web_resource_get_uri(resource)));
}

void on_resource_failed(WebKitWebResource* resource, GError*, gpointer label) {
  log::phase("resource-failed", detail(static_cast<const char*>(label), webkit_web_resource_get_uri(resource)));
}

void on_resource_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                         gpointer label) {
  // The document's own resource is the load above; only what the page fetches.
  if (resource == webkit_web_view_get_main_resource(view)) return;
  // WebKit gives no method for a request that is not HTTP; GET stands in.
  const char* method = webkit_uri_request_get_http_method(request);
  log::phase("resource-started", detail(static_cast<const char*>(label), webkit_uri_request_get_uri(request)) +
                                     " " + (method ? method : "GET"));
  // The resource gets fresh copies, since the label passed in belongs to the view's handler and
  // may be freed first.
  g_signal_connect_data(resource, "finished", G_CALLBACK(on_resource_finished), g_strdup(static_cast<char*>(label)),
                        free_label, GConnectFlags(0));
  g_signal_connect_data(resource, "failed", G_CALLBACK(on_resource_failed), g_strdup(static_cast<char*>(label)),
                        free_label, GConnectFlags(0));
}

}  // namespace

void trace_page_loads(WebKitWebView* view, const std::string& label) {
  // The handlers are connected only here, so a view passed in while debug is off stays untraced if
  // the level changes later.
  if (!log::enabled(log::Level::debug)) return;
  log::phase("window-created", label);
  g_object_set_data_full(G_OBJECT(view), label_key, g_strdup(label.c_str()), g_free);
  auto connect = [&](const char* signal, GCallback callback) {
    g_signal_connect_data(view, signal, callback, g_strdup(label.c_str()), free_label, GConnectFlags(0));
  };
  connect("load-changed", G_CALLBACK(on_load_changed));
  connect("load-failed", G_CALLBACK(on_load_failed));
  connect("resource-load-started", G_CALLBACK(on_resource_started));
}

void trace_asset_request(WebKitURISchemeRequest* request) {
  if (!log::enabled(log::Level::debug)) return;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // A request without a view, or from a view that was not traced, is logged under a question mark.
  const char* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), label_key)) : nullptr;
  log::phase("asset-requested", detail(label ? label : "?", webkit_uri_scheme_request_get_uri(request)));
}

}  // namespace shellkit
