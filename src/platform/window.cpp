#include "platform/window.hpp"

#include "platform/assets.hpp"

namespace shellkit {

Window::Window(const WindowSpec& spec, WebKitWebContext* context, WebKitUserContentManager* scripts,
               std::uint64_t id, Hooks hooks, WebKitWebView* related)
    : label_(spec.label), id_(id), hooks_(std::move(hooks)), requested_size_(spec.width, spec.height) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, spec.title.c_str());
  gtk_window_set_default_size(window_, spec.width, spec.height);
  gtk_window_set_resizable(window_, spec.resizable);
  gtk_window_set_decorated(window_, spec.decorations);
  if (spec.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (spec.min_size || spec.max_size) {
    GdkGeometry geometry{};
    int mask = 0;
    if (spec.min_size) {
      geometry.min_width = spec.min_size->first;
      geometry.min_height = spec.min_size->second;
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (spec.max_size) {
      geometry.max_width = spec.max_size->first;
      geometry.max_height = spec.max_size->second;
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GdkWindowHints(mask));
  }

  // A related view takes the web context of the view it is related to.
  webview_ = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                    "user-content-manager", scripts, nullptr)
                                     : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                    "user-content-manager", scripts, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(webview_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  if (!spec.user_agent.empty()) webkit_settings_set_user_agent(settings, spec.user_agent.c_str());
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(webview_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(webview_, "size-allocate", G_CALLBACK(on_page_allocated), this);
  g_signal_connect(webview_, "user-message-received", G_CALLBACK(on_user_message), this);

  webkit_web_view_load_uri(webview_, page_uri(spec.page).c_str());
  gtk_widget_show(GTK_WIDGET(webview_));
  if (spec.visible) {
    if (spec.focused) gtk_window_present(window_);
    else gtk_widget_show(GTK_WIDGET(window_));
  }
}

Window::~Window() {
  if (!destroyed_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(webview_, this);
    destroyed_ = true;
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  g_object_unref(window_);
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  bool proceed = w->hooks_.close_requested ? w->hooks_.close_requested(*w) : true;
  if (proceed) w->destroy();
  return TRUE;  // the destruction, if any, is ours
}

void Window::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (w->destroyed_) return;
  w->destroyed_ = true;
  if (w->hooks_.destroyed) w->hooks_.destroyed(*w);  // may delete w
}

gboolean Window::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<Window*>(self)->state_ = event->new_window_state;
  return FALSE;
}

gboolean Window::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS) {
    w->last_press_ = {event->button, event->x_root, event->y_root, event->time, true};
  }
  return FALSE;
}

gboolean Window::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (!w->hooks_.message) return FALSE;
  w->hooks_.message(*w, message);
  return TRUE;
}

void Window::show() { gtk_widget_show(GTK_WIDGET(window_)); }
void Window::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }
void Window::unminimize() { gtk_window_deiconify(window_); }
void Window::minimize() { gtk_window_iconify(window_); }
void Window::focus() { gtk_window_present(window_); }
void Window::set_decorations(bool on) {
  if (gtk_window_get_decorated(window_) == on) return;
  // With client-side decorations (Wayland) the title bar is part of the
  // window: keep the page's size when it comes or goes.
  GtkAllocation page;
  gtk_widget_get_allocation(GTK_WIDGET(webview_), &page);
  std::pair<int, int> size = gtk_widget_get_realized(GTK_WIDGET(webview_)) && page.width > 1 && page.height > 1
                                 ? std::make_pair(page.width, page.height)
                                 : requested_size_;
  gtk_window_set_decorated(window_, on);
  if (!is_maximized() && !is_fullscreen()) {
    keep_page_size_ = size;
    keep_page_tries_ = 4;
  }
}

void Window::on_page_allocated(GtkWidget*, GdkRectangle* allocation, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (!w->keep_page_size_) return;
  auto [want_w, want_h] = *w->keep_page_size_;
  // The change is laid out over the next few allocations; correct at most a
  // few times, so the window manager keeps the last word.
  if ((allocation->width == want_w && allocation->height == want_h) || --w->keep_page_tries_ <= 0) {
    w->keep_page_size_.reset();
    return;
  }
  int width = 0, height = 0;
  gtk_window_get_size(w->window_, &width, &height);
  gtk_window_resize(w->window_, width + want_w - allocation->width, height + want_h - allocation->height);
}
void Window::navigate(std::string_view uri) { webkit_web_view_load_uri(webview_, std::string(uri).c_str()); }

void Window::evaluate(std::string_view script) {
  webkit_web_view_evaluate_javascript(webview_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void Window::request_close() {
  if (destroyed_) return;
  bool proceed = hooks_.close_requested ? hooks_.close_requested(*this) : true;
  if (proceed) destroy();
}

void Window::destroy() {
  if (destroyed_) return;
  gtk_widget_destroy(GTK_WIDGET(window_));  // emits "destroy" -> on_destroy
}

void Window::toggle_maximize() {
  if (is_maximized()) gtk_window_unmaximize(window_);
  else gtk_window_maximize(window_);
}

void Window::set_title(std::string_view title) { gtk_window_set_title(window_, std::string(title).c_str()); }

Status Window::start_dragging() {
  if (!last_press_.valid) return fail("no pointer button is pressed");
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gdk || !pointer) return fail("the window has no pointer to drag with");
  GdkModifierType mask{};
  gdk_device_get_state(pointer, gdk, nullptr, &mask);
  guint button_mask = GDK_BUTTON1_MASK << (last_press_.button - 1);
  if (last_press_.button < 1 || last_press_.button > 5 || !(mask & button_mask)) {
    return fail("no pointer button is pressed");
  }
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_.button), static_cast<gint>(last_press_.x_root),
                             static_cast<gint>(last_press_.y_root), last_press_.time);
  last_press_.valid = false;
  return {};
}

bool Window::is_maximized() const { return gtk_window_is_maximized(window_); }
bool Window::is_fullscreen() const { return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
bool Window::is_minimized() const { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; }
bool Window::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
bool Window::is_focused() const { return gtk_window_is_active(window_); }
bool Window::is_decorated() const { return gtk_window_get_decorated(window_); }
bool Window::is_resizable() const { return gtk_window_get_resizable(window_); }
std::string Window::title() const {
  const char* t = gtk_window_get_title(window_);
  return t ? t : "";
}
std::string Window::url() const {
  const char* u = webkit_web_view_get_uri(webview_);
  return u ? u : "";
}
std::pair<int, int> Window::inner_size() const {
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(webview_), &a);
  return {a.width, a.height};
}
std::pair<int, int> Window::outer_size() const {
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  return {w, h};
}
std::pair<int, int> Window::position() const {
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  return {x, y};
}
double Window::scale_factor() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

}  // namespace shellkit
