// A top-level GTK window holding one web view, addressed by its label.
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.hpp"
#include "platform/gobject.hpp"
#include "platform/navigation_guard.hpp"
#include "platform/core/page_recovery.hpp"
#include "platform/core/page_state.hpp"
#include "platform/core/result.hpp"

namespace shellkit {

// Tells the desktop that the launch `activation_token` is over although no
// window is presented with it (X11: its startup notification is completed;
// a Wayland activation token that is not used needs nothing).
void complete_launch(std::string_view activation_token);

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
    // Whether the window's page may download `url`: a new window on such an
    // address is loaded out of sight first, and downloaded when it is a file.
    std::function<bool(Window&, std::string_view url)> may_download;
    // The window's size, maximized state or position changed (a user's or the window manager's doing).
    std::function<void(Window&)> geometry_changed;
    // The document's load of `uri` failed on the server's certificate `peer`:
    // return true when it is taken care of (the load is made again).
    std::function<bool(Window&, const char* uri, GTlsCertificate* peer)> tls_failure;
    // Which origins may use the engine's notifications (none: no origin).
    std::function<bool(std::string_view origin)> notification_origins;
    // Which addresses the window's top document may come from (none: any).
    // A user's top-level navigation to another one goes to `new_window`.
    TopNavigationRule top_documents;
  };

  // Blank pop-ups waiting for their first address, per window, and how long each may wait.
  static constexpr std::size_t max_stand_ins = 4;
  static constexpr guint stand_in_seconds = 30;

  // `related`: a web view whose web process the new one shares, or null for a process of its own.
  Window(const WindowSpec& spec, WebKitWebContext* context, WebKitUserContentManager* scripts,
         std::uint64_t id, Hooks hooks, PageCare care, WebKitWebView* related = nullptr);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  std::uint64_t id() const { return id_; }
  GtkWindow* gtk() const { return toplevel_.get(); }
  WebKitWebView* webview() const { return webview_; }

  void show();
  // Shows, restores and raises the window; `activation_token` is the
  // launcher's startup id or XDG activation token (empty: none), which lets
  // the desktop raise the window over the one the user works in.
  void present(std::string_view activation_token = {});
  void hide();
  void unminimize();
  void minimize();
  void focus();
  // The decorations the window should have while its page is shown; while
  // it is not (its process died, its load failed, it hangs) the window has
  // the toolkit's decorations so it can still be moved and closed.
  void set_decorations(bool on);
  // The page says it cannot show what it is for (an offline start page): the
  // window has its title bar until the page's next document.
  void set_page_offline();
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
  bool page_shown() const { return page_.page_shown(); }
  // Whether the window asks the user about its page that stopped responding.
  bool asking_about_hang() const { return question_ != nullptr; }
  bool is_resizable() const;
  std::string title() const;
  std::string url() const;
  std::pair<int, int> inner_size() const;   // logical pixels
  std::pair<int, int> outer_size() const;
  std::pair<int, int> position() const;
  double scale_factor() const;
  // Where the window's visible area begins inside its toplevel, past the
  // frame the toolkit draws around it (its shadow or resize border).
  std::pair<int, int> content_origin() const;
  // Whether the window's toplevel is on X11 (where it can be placed).
  bool on_x11() const;
  // Places the window at (x, y) (X11 only) and sizes its page.
  void place(std::optional<std::pair<int, int>> position, std::pair<int, int> page_size);
  void maximize();

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer self);
  static void on_page_allocated(GtkWidget*, GdkRectangle* allocation, gpointer self);
  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_responsive_changed(GObject*, GParamSpec*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static gboolean on_load_failed_tls(WebKitWebView*, gchar* uri, GTlsCertificate* peer, GTlsCertificateFlags,
                                     gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer self);
  static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self);

  void connect_signals();
  // Feeds the page's state an event and carries out what it asks for.
  void feed(PageEvent event);
  void carry_out(const PageAction& action);
  void load_later(std::chrono::milliseconds delay);
  void retry_later(std::chrono::milliseconds delay);
  void show_error_page(const std::string& uri, LoadFailure why);
  bool waiting_on_dialog() const;
  void ask_about_hang();
  void close_question();
  void apply_decorations();
  // Whether the window has the size it is given, not one the screen sets
  // (maximized, full screen or tiled): only then does its page keep a size.
  bool sized_freely() const;
  // Keeps the page at `size` over the next few layouts.
  void keep_page_size(std::pair<int, int> size);
  // The top document comes from `origin`, which the rule does not allow (or,
  // for an empty one, again from an allowed one): decorations on and the
  // origin as the title while it lasts.
  void show_top_origin(std::string origin);
  // Loads `uri` as the window's own load, which its navigation rule lets through.
  void load_own(const std::string& uri);
  void stop_timer(guint& id);
  GtkWidget* stand_in(bool user_gesture);
  void open_new_window(std::string_view url);

  std::string label_;
  std::uint64_t id_;
  Hooks hooks_;
  PageCare care_;
  // The toplevel's own reference, beside the toolkit's: the window is
  // destroyed in ~Window and its memory goes with this reference.
  GObjectPtr<GtkWindow> toplevel_;
  WebKitWebView* webview_ = nullptr;  // the widget tree's: a child of the toplevel from construction on
  GtkWidget* titlebar_ = nullptr;    // the window's own title bar, shown while it has decorations
  GtkWidget* question_ = nullptr;    // the "not responding" dialog while it is open
  GNetworkMonitor* network_ = nullptr;
  GdkWindowState state_ = GdkWindowState(0);
  bool destroyed_ = false;
  // The page size to restore once a decoration change, or the window's return
  // from maximized (full screen, tiled), has been laid out.
  std::optional<std::pair<int, int>> keep_page_size_;
  int keep_page_tries_ = 0;
  std::pair<int, int> resize_to_{0, 0};
  mutable std::pair<int, int> content_origin_{0, 0};
  guint resize_source_ = 0;
  std::pair<int, int> requested_size_;
  // The page's size when the window was last sized freely: what it comes back
  // to when it is no longer maximized.
  std::pair<int, int> free_page_size_;

  bool wanted_decorations_ = true;
  PageState page_;
  guint hang_timer_ = 0;
  guint reload_timer_ = 0;
  guint retry_timer_ = 0;
  std::string pending_load_;
  RateGate new_windows_{2, std::chrono::seconds(2)};
  struct StandIn;
  std::vector<std::unique_ptr<StandIn>> stand_ins_;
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
