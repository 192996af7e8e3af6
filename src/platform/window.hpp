// A top-level GTK window holding one web view, addressed by its label.
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/navigation_guard.hpp"
#include "platform/page_recovery.hpp"
#include "platform/result.hpp"

namespace shellkit {

class Window {
 public:
  struct Hooks {
    // Return true to let the close proceed.
    std::function<bool(Window&)> close_requested;
    std::function<void(Window&)> destroyed;
    std::function<void(Window&, WebKitUserMessage*)> message;
    // The page's web process has ended: its document, listeners and
    // resources are gone; the window loads a page again by itself.
    std::function<void(Window&)> page_gone;
    // A user-initiated request for a new window on an http(s) URL that the
    // page itself did not handle; no web view is created for it.
    std::function<void(Window&, std::string_view url)> new_window;
    // Which origins may use the engine's notifications (none: no origin).
    std::function<bool(std::string_view origin)> notification_origins;
    // Which addresses the window's top document may come from (none: any).
    // A user's top-level navigation to another one goes to `new_window`.
    TopNavigationRule top_documents;
  };

  // How long a page may stay unresponsive before its web process is ended.
  static constexpr guint hang_limit_seconds = 15;

  // `related`: a web view whose web process the new one shares, or null for a process of its own.
  Window(const WindowSpec& spec, WebKitWebContext* context, WebKitUserContentManager* scripts,
         std::uint64_t id, Hooks hooks, WebKitWebView* related = nullptr);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  std::uint64_t id() const { return id_; }
  GtkWindow* gtk() const { return window_; }
  WebKitWebView* webview() const { return webview_; }

  void show();
  void hide();
  void unminimize();
  void minimize();
  void focus();
  // The decorations the window should have while its page is shown; while
  // it is not (its process died, its load failed, it hangs) the window has
  // the toolkit's decorations so it can still be moved and closed.
  void set_decorations(bool on);
  void navigate(std::string_view uri);
  void evaluate(std::string_view script);
  // Raises a close request, as the window manager's close button does.
  void request_close();
  // Destroys the window at once.
  void destroy();
  void toggle_maximize();
  void set_title(std::string_view title);
  Status start_dragging();

  bool is_maximized() const;
  bool is_fullscreen() const;
  bool is_minimized() const;
  bool is_visible() const;
  bool is_focused() const;
  bool is_decorated() const;
  // Whether the page is shown: not dead, not failed, not hanging.
  bool page_shown() const { return page_down_ == 0; }
  bool is_resizable() const;
  std::string title() const;
  std::string url() const;
  std::pair<int, int> inner_size() const;   // logical pixels
  std::pair<int, int> outer_size() const;
  std::pair<int, int> position() const;
  double scale_factor() const;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer self);
  static void on_page_allocated(GtkWidget*, GdkRectangle* allocation, gpointer self);
  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_responsive_changed(GObject*, GParamSpec*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);

  void connect_signals();
  // Why the page is not shown (bits); any of them brings decorations.
  enum PageDown : unsigned { page_dead = 1, page_failed = 2, page_hung = 4 };
  void set_page_down(unsigned reason, bool down);
  void apply_decorations();
  // The top document comes from `origin`, which the rule does not allow (or,
  // for an empty one, again from an allowed one): decorations on and the
  // origin as the title while it lasts.
  void show_top_origin(std::string origin);
  // Loads `uri` as the window's own load, which its navigation rule lets through.
  void load_own(const std::string& uri);
  void recover(std::string uri, std::chrono::milliseconds delay);
  void stop_timer(guint& id);

  std::string label_;
  std::uint64_t id_;
  Hooks hooks_;
  GtkWindow* window_ = nullptr;      // owned by GTK once shown; destroyed in ~Window
  WebKitWebView* webview_ = nullptr; // child of window_
  GdkWindowState state_ = GdkWindowState(0);
  bool destroyed_ = false;
  // The page size to restore once a decoration change has been laid out.
  std::optional<std::pair<int, int>> keep_page_size_;
  int keep_page_tries_ = 0;
  std::pair<int, int> requested_size_;

  std::string first_page_;            // the page the window was created with
  bool wanted_decorations_ = true;
  unsigned page_down_ = 0;
  bool error_page_pending_ = false;   // the engine's error page for a failed load is coming
  bool showing_error_page_ = false;
  CrashHistory crashes_;
  guint hang_timer_ = 0;
  guint reload_timer_ = 0;
  std::string reload_uri_;
  RateGate new_windows_{2, std::chrono::seconds(2)};
  std::unique_ptr<NavigationGuard> navigation_guard_;
  std::string title_;                 // the title asked for
  std::string top_origin_;            // set while the top document's origin is not allowed

  // The last primary press inside the web view, used to start a window move
  // with the real event's position and time (Wayland ignores anything else).
  struct Press {
    guint button = 0;
    gdouble x_root = 0, y_root = 0;
    guint32 time = 0;
    bool valid = false;
  } last_press_;
};

}  // namespace shellkit
