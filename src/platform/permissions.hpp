// The one decision on what web views may use beyond plain pages: every
// permission request the engine raises (geolocation, camera, microphone,
// screen capture, pointer lock, device info, storage access, clipboard reads,
// media keys, ...) is refused, except notifications, which the application
// grants (its own notification service stands behind them). Main thread.
#pragma once

#include <webkit2/webkit2.h>

namespace shellkit {

// Answers `request` and returns true ("handled"), for "permission-request".
gboolean decide_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer);

// Answers a page's navigator.permissions.query the same way, for
// "query-permission-state".
gboolean answer_permission_query(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer);

}  // namespace shellkit
