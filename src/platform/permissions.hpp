// The one decision on what web views may use beyond plain pages: every
// permission request the engine raises (geolocation, camera, microphone,
// screen capture, pointer lock, device info, storage access, clipboard reads,
// media keys, ...) is refused, except notifications, which the application
// grants to the pages it lets notify (its own notification service stands
// behind them). A page's navigator.permissions.query is answered the same
// way, by the asking document's origin. Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

namespace shellkit {

// Whether documents of `origin` may show notifications.
using NotificationOrigins = std::function<bool(std::string_view origin)>;

// Connects `view`'s "permission-request" and "query-permission-state"
// handlers, for as long as the view lives.
void decide_permissions(WebKitWebView* view, NotificationOrigins notification_origins);

}  // namespace shellkit
