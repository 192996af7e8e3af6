// The toolkit's and the web engine's signals that the platform connects to,
// each with the signature its handlers have (GTK 3, WebKitGTK 4.1), for
// `connect` of platform/signal.hpp.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/signal.hpp"

namespace shellkit::signals {

// GtkWidget
inline constexpr Signal<GtkWidget, void> destroy{"destroy"};
// A handler that returns FALSE lets GTK go on to its default, which destroys the window; TRUE
// keeps it.
inline constexpr Signal<GtkWidget, gboolean, GdkEvent*> delete_event{"delete-event"};
inline constexpr Signal<GtkWidget, gboolean, GdkEventWindowState*> window_state_event{"window-state-event"};
inline constexpr Signal<GtkWidget, gboolean, GdkEventConfigure*> configure_event{"configure-event"};
inline constexpr Signal<GtkWidget, gboolean, GdkEventButton*> button_press_event{"button-press-event"};
inline constexpr Signal<GtkWidget, gboolean, GdkEventKey*> key_press_event{"key-press-event"};
inline constexpr Signal<GtkWidget, void, GdkRectangle*> size_allocate{"size-allocate"};

// WebKitWebView
inline constexpr Signal<WebKitWebView, gboolean, WebKitUserMessage*> user_message_received{"user-message-received"};
inline constexpr Signal<WebKitWebView, void, WebKitWebProcessTerminationReason> web_process_terminated{
    "web-process-terminated"};
// The emitter is GObject because "notify" is declared there; the part after the colon limits it to
// one property. The GParamSpec names the property but carries no value, so a handler has to read
// that from the view.
inline constexpr Signal<GObject, void, GParamSpec*> notify_web_process_responsive{
    "notify::is-web-process-responsive"};
inline constexpr Signal<WebKitWebView, void, WebKitLoadEvent> load_changed{"load-changed"};
// WebKit still emits "load-changed" with WEBKIT_LOAD_FINISHED after this, so a finished load alone
// does not mean success.
inline constexpr Signal<WebKitWebView, gboolean, WebKitLoadEvent, gchar*, GError*> load_failed{"load-failed"};
inline constexpr Signal<WebKitWebView, gboolean, gchar*, GTlsCertificate*, GTlsCertificateFlags>
    load_failed_with_tls_errors{"load-failed-with-tls-errors"};
// The handler returns the view for the new window, created as related to the emitting one, or null
// to open none.
inline constexpr Signal<WebKitWebView, GtkWidget*, WebKitNavigationAction*> create{"create"};
inline constexpr Signal<WebKitWebView, gboolean, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*> context_menu{
    "context-menu"};
// Returning TRUE means the handler settles the decision, and it may do so later if it keeps a
// reference; with FALSE WebKit applies its default.
inline constexpr Signal<WebKitWebView, gboolean, WebKitPolicyDecision*, WebKitPolicyDecisionType> decide_policy{
    "decide-policy"};
inline constexpr Signal<WebKitWebView, void, WebKitWebResource*, WebKitURIRequest*> resource_load_started{
    "resource-load-started"};

// WebKitWebContext and WebKitDownload
inline constexpr Signal<WebKitWebContext, void, WebKitDownload*> download_started{"download-started"};
inline constexpr Signal<WebKitDownload, gboolean, gchar*> decide_destination{"decide-destination"};
inline constexpr Signal<WebKitDownload, void, GError*> download_failed{"failed"};
// Emitted after a failure too, following "failed", so a handler must remember the error to tell
// the two outcomes apart.
inline constexpr Signal<WebKitDownload, void> download_finished{"finished"};

// GNetworkMonitor
inline constexpr Signal<GNetworkMonitor, void, gboolean> network_changed{"network-changed"};

}  // namespace shellkit::signals
