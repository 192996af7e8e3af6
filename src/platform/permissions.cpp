/*
 * Answers WebKit's permission requests and state queries on the spot by one rule, so what a page
 * is told matches what it would get.
 */
#include "platform/permissions.hpp"

#include <string_view>

namespace shellkit {

gboolean decide_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  // TRUE ends the signal's emission, so no later handler answers the same request again.
  return TRUE;
}

gboolean answer_permission_query(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer) {
  const char* name = webkit_permission_state_query_get_name(query);
  bool notifications = name && std::string_view(name) == "notifications";
  webkit_permission_state_query_finish(query, notifications ? WEBKIT_PERMISSION_STATE_GRANTED
                                                            : WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

}  // namespace shellkit
