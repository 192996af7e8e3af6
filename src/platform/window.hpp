// A top-level GTK window holding one web view, addressed by its label.
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/result.hpp"

namespace shellkit {

class Window {
 public:
  struct Hooks {
    // Return true to let the close proceed.
    std::function<bool(Window&)> close_requested;
    std::function<void(Window&)> destroyed;
    std::function<void(Window&, WebKitUserMessage*)> message;
  };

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
