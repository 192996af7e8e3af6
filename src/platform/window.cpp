#include "platform/window.hpp"

#include <algorithm>

#include "platform/assets.hpp"
#include "platform/log.hpp"
#include "platform/permissions.hpp"

namespace shellkit {

namespace {
// The pause before loading again a page whose reload after a death failed.
constexpr std::chrono::milliseconds failed_reload_pause{1000};
}  // namespace

namespace {

// The top-level window of `spec`, not shown yet.
GtkWindow* new_toplevel(const WindowSpec& spec) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, spec.width, spec.height);
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_decorated(window, spec.decorations);
  if (spec.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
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
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(mask));
  }
  return window;
}

WebKitWebView* new_webview(WebKitWebContext* context, WebKitUserContentManager* scripts, WebKitWebView* related,
                           const std::string& user_agent) {
  // A related view takes the web context of the view it is related to.
  auto* webview = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                         "user-content-manager", scripts, nullptr)
                                          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                         "user-content-manager", scripts, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(webview);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // Pages may copy from a user action, but never read the clipboard (or
  // open windows) on their own.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!user_agent.empty()) webkit_settings_set_user_agent(settings, user_agent.c_str());
  return webview;
}

}  // namespace

Window::Window(const WindowSpec& spec, WebKitWebContext* context, WebKitUserContentManager* scripts,
               std::uint64_t id, Hooks hooks, WebKitWebView* related)
    : label_(spec.label),
      id_(id),
      hooks_(std::move(hooks)),
      requested_size_(spec.width, spec.height),
      first_page_(page_uri(spec.page)),
      wanted_decorations_(spec.decorations),
      title_(spec.title) {
  window_ = new_toplevel(spec);
  webview_ = new_webview(context, scripts, related, spec.user_agent);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));
  navigation_guard_ = std::make_unique<NavigationGuard>(
      webview_, label_, hooks_.top_documents,
      NavigationGuard::Outcomes{[this](std::string_view url) {
                                  if (hooks_.new_window && new_windows_.admit(RateGate::Clock::now())) {
                                    hooks_.new_window(*this, url);
                                  }
                                },
                                [this](std::optional<std::string> origin) { show_top_origin(origin.value_or("")); }});
  connect_signals();

  load_own(first_page_);
  gtk_widget_show(GTK_WIDGET(webview_));
  if (spec.visible) {
    if (spec.focused) gtk_window_present(window_);
    else gtk_widget_show(GTK_WIDGET(window_));
  }
}

void Window::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(webview_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(webview_, "size-allocate", G_CALLBACK(on_page_allocated), this);
  g_signal_connect(webview_, "user-message-received", G_CALLBACK(on_user_message), this);
  g_signal_connect(webview_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
  g_signal_connect(webview_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), this);
  g_signal_connect(webview_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(webview_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(webview_, "create", G_CALLBACK(on_create), this);
  decide_permissions(webview_, hooks_.notification_origins);
}

Window::~Window() {
  navigation_guard_.reset();
  stop_timer(hang_timer_);
  stop_timer(reload_timer_);
  if (!destroyed_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(webview_, this);
    destroyed_ = true;
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  g_object_unref(window_);
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Window*>(self)->request_close();
  return TRUE;  // the destruction, if any, is ours
}

void Window::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (w->destroyed_) return;
  w->destroyed_ = true;
  w->stop_timer(w->hang_timer_);
  w->stop_timer(w->reload_timer_);
  g_signal_handlers_disconnect_by_data(w->webview_, w);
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

// Requests that raise a window or reach its page are traced to the developer
// log, in the order the main loop carries them out.
void Window::show() {
  log::debug("window " + label_ + ": show");
  gtk_widget_show(GTK_WIDGET(window_));
}
void Window::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }
void Window::unminimize() {
  log::debug("window " + label_ + ": restore");
  gtk_window_deiconify(window_);
}
void Window::minimize() { gtk_window_iconify(window_); }
void Window::focus() {
  log::debug("window " + label_ + ": focus");
  gtk_window_present(window_);
}
void Window::set_decorations(bool on) {
  wanted_decorations_ = on;
  apply_decorations();
}

void Window::apply_decorations() {
  bool on = wanted_decorations_ || page_down_ != 0 || !top_origin_.empty();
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

void Window::show_top_origin(std::string origin) {
  top_origin_ = std::move(origin);
  gtk_window_set_title(window_, (top_origin_.empty() ? title_ : top_origin_).c_str());
  apply_decorations();
}

void Window::load_own(const std::string& uri) {
  if (navigation_guard_) navigation_guard_->own_load(uri);
  webkit_web_view_load_uri(webview_, uri.c_str());
}

void Window::set_page_down(unsigned reason, bool down) {
  unsigned before = page_down_;
  page_down_ = down ? (page_down_ | reason) : (page_down_ & ~reason);
  if ((before == 0) != (page_down_ == 0)) apply_decorations();
}

void Window::stop_timer(guint& id) {
  if (id) g_source_remove(id);
  id = 0;
}

void Window::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<Window*>(self);
  static constexpr const char* reasons[] = {"crashed", "exceeded its memory limit", "was ended"};
  log::warning("the web process of window `" + w->label_ + "` " +
               (reason >= 0 && reason <= 2 ? reasons[reason] : "ended"));
  w->stop_timer(w->hang_timer_);
  w->set_page_down(page_hung, false);
  w->set_page_down(page_dead, true);
  w->error_page_pending_ = w->showing_error_page_ = false;
  if (w->hooks_.page_gone) w->hooks_.page_gone(*w);
  RecoveryStep step = w->crashes_.on_death(CrashHistory::Clock::now());
  std::string uri = w->reload_uri_.empty() ? w->url() : w->reload_uri_;
  if (step.first_page || uri.empty()) uri = w->first_page_;
  w->recover(std::move(uri), step.delay);
}

void Window::recover(std::string uri, std::chrono::milliseconds delay) {
  stop_timer(reload_timer_);
  reload_uri_ = std::move(uri);
  if (delay.count() == 0) {
    load_own(reload_uri_);
    return;
  }
  reload_timer_ = g_timeout_add(static_cast<guint>(delay.count()), [](gpointer self) -> gboolean {
    auto* w = static_cast<Window*>(self);
    w->reload_timer_ = 0;
    w->load_own(w->reload_uri_);
    return G_SOURCE_REMOVE;
  }, this);
}

void Window::on_responsive_changed(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (webkit_web_view_get_is_web_process_responsive(w->webview_)) {
    w->stop_timer(w->hang_timer_);
    w->set_page_down(page_hung, false);
    return;
  }
  w->set_page_down(page_hung, true);
  if (w->hang_timer_) return;
  w->hang_timer_ = g_timeout_add_seconds(hang_limit_seconds, [](gpointer self) -> gboolean {
    auto* w = static_cast<Window*>(self);
    w->hang_timer_ = 0;
    if (!webkit_web_view_get_is_web_process_responsive(w->webview_)) {
      log::warning("the page of window `" + w->label_ + "` stopped responding; ending its web process");
      // Emits "web-process-terminated", which reloads the page.
      webkit_web_view_terminate_web_process(w->webview_);
    }
    return G_SOURCE_REMOVE;
  }, w);
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    w->showing_error_page_ = w->error_page_pending_;
    w->error_page_pending_ = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // The failed load itself also finishes; its error page follows, or a
    // reload is scheduled.
    if (w->error_page_pending_ || w->showing_error_page_ || w->reload_timer_) return;
    w->reload_uri_.clear();
    w->set_page_down(page_dead | page_failed, false);
  }
}

gboolean Window::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // A load replaced by another one, or turned into a download, is no failure.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
    return FALSE;
  }
  log::warning("window `" + w->label_ + "` could not load " + (uri ? uri : "") + ": " +
               (error ? error->message : ""));
  w->set_page_down(page_failed, true);
  if ((w->page_down_ & page_dead) && uri && w->reload_uri_ == uri && w->reload_uri_ != w->first_page_) {
    // The page could not be brought back yet: that counts as another death,
    // tried again a moment later, until the first page takes over.
    RecoveryStep step = w->crashes_.on_death(CrashHistory::Clock::now());
    std::string again = step.first_page ? w->first_page_ : w->reload_uri_;
    w->recover(std::move(again), std::max<std::chrono::milliseconds>(step.delay, failed_reload_pause));
    return TRUE;
  }
  if (uri && w->reload_uri_ == uri) w->reload_uri_.clear();
  w->error_page_pending_ = true;
  return FALSE;  // the engine shows its error page
}

GtkWidget* Window::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* w = static_cast<Window*>(self);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !webkit_navigation_action_is_user_gesture(action)) return nullptr;
  std::string_view target(uri);
  bool web = target.rfind("https://", 0) == 0 || target.rfind("http://", 0) == 0;
  if (web && w->hooks_.new_window && w->new_windows_.admit(RateGate::Clock::now())) w->hooks_.new_window(*w, target);
  return nullptr;  // never a web view of the engine's own: the page gets null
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
void Window::navigate(std::string_view uri) { load_own(std::string(uri)); }

void Window::evaluate(std::string_view script) {
  log::debug("window " + label_ + ": script of " + std::to_string(script.size()) + " bytes");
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

void Window::set_title(std::string_view title) {
  title_ = std::string(title);
  if (top_origin_.empty()) gtk_window_set_title(window_, title_.c_str());
}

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
