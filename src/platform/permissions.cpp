#include "platform/permissions.hpp"

#include <string>

#include "platform/gobject.hpp"

namespace shellkit {

namespace {

struct Decider {
  NotificationOrigins notification_origins;

  bool may_notify(std::string_view origin) const { return notification_origins && notification_origins(origin); }
};

// The origin of the page the view shows: the engine's notification request
// does not say which of its documents asked.
std::string page_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return "null";
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (!origin) return "null";
  GCharPtr text(webkit_security_origin_to_string(origin));
  webkit_security_origin_unref(origin);
  return text ? text.get() : "null";
}

gboolean decide_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  const auto* d = static_cast<const Decider*>(data);
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && d->may_notify(page_origin(view))) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean answer_permission_query(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) {
  const auto* d = static_cast<const Decider*>(data);
  const char* name = webkit_permission_state_query_get_name(query);
  bool granted = false;
  if (name && std::string_view(name) == "notifications") {
    // The origin of the window's page, also for a frame's query (the web
    // extension answers those of frames of other origins).
    WebKitSecurityOrigin* asking = webkit_permission_state_query_get_security_origin(query);
    GCharPtr origin(asking ? webkit_security_origin_to_string(asking) : nullptr);
    granted = origin && d->may_notify(origin.get());
  }
  webkit_permission_state_query_finish(query, granted ? WEBKIT_PERMISSION_STATE_GRANTED : WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

}  // namespace

void decide_permissions(WebKitWebView* view, NotificationOrigins notification_origins) {
  // Each handler owns its decider, freed with the handler.
  auto drop = [](gpointer p, GClosure*) { delete static_cast<Decider*>(p); };
  g_signal_connect_data(view, "permission-request", G_CALLBACK(decide_permission_request),
                        new Decider{notification_origins}, drop, GConnectFlags(0));
  g_signal_connect_data(view, "query-permission-state", G_CALLBACK(answer_permission_query),
                        new Decider{std::move(notification_origins)}, drop, GConnectFlags(0));
}

}  // namespace shellkit
