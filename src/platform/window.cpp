#include "platform/window.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <utility>

#include "platform/core/assets.hpp"
#include "platform/gobject.hpp"
#include "platform/core/log.hpp"
#include "platform/permissions.hpp"
#include "platform/ui_signals.hpp"

namespace shellkit {

namespace {

// The top-level window of `spec`, not shown yet. Its decorations are the
// toolkit's own (client-side): a title bar, shown only while the window has
// decorations, and a frame that is always there, invisible but for the
// shadow where the desktop composites, by which the window is resized.
// The reference returned is the caller's own, beside the toolkit's.
GObjectPtr<GtkWindow> new_toplevel(const WindowSpec& spec, GtkWidget*& titlebar) {
  auto toplevel = GObjectPtr<GtkWindow>::adopt(GTK_WINDOW(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL))));
  GtkWindow* window = toplevel.get();
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, spec.width, spec.height);
  gtk_window_set_resizable(window, spec.resizable);
  titlebar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(titlebar), TRUE);
  gtk_header_bar_set_title(GTK_HEADER_BAR(titlebar), spec.title.c_str());
  gtk_window_set_titlebar(window, titlebar);
  gtk_widget_set_visible(titlebar, spec.decorations);
  if (spec.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (spec.max_size) {
    GdkGeometry geometry{};
    geometry.max_width = spec.max_size->first;
    geometry.max_height = spec.max_size->second;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MAX_SIZE);
  }
  return toplevel;
}

// Why a main-frame load failed, in the terms of what the user can do about it.
LoadFailure failure_of(const GError* error) {
  // A load replaced by another one, or turned into a download, is no failure.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
    return LoadFailure::cancelled;
  }
  if (!error) return LoadFailure::other;
  if (error->domain == G_TLS_ERROR) return LoadFailure::certificate;
  if (error->domain == WEBKIT_NETWORK_ERROR || error->domain == G_IO_ERROR || error->domain == G_RESOLVER_ERROR) {
    return LoadFailure::network;
  }
  return LoadFailure::other;
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended";
  }
  return "ended";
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
  // An empty user agent leaves the engine's default in place.
  if (!user_agent.empty()) webkit_settings_set_user_agent(settings, user_agent.c_str());
  return webview;
}

}  // namespace

// A blank pop-up that no one sees: the page that opened it gets a window
// object to navigate, and its first web address goes where a new window on
// that address would. A new window on an address the page may download from
// is loaded here out of sight too: a file is downloaded, a page goes on.
struct Window::StandIn {
  Window* owner = nullptr;
  GObjectPtr<WebKitWebView> view;
  guint timer = 0;
  bool probing = false;  // loading an address to see whether it is a file
  std::string address;

  ~StandIn() {
    if (timer) g_source_remove(timer);
    if (view) {
      g_signal_handlers_disconnect_by_data(view.get(), this);
      webkit_web_view_stop_loading(view.get());
    }
  }
  static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self);
  static void on_close(WebKitWebView*, gpointer self);
};

Window::Window(const WindowSpec& spec, WebKitWebContext* context, WebKitUserContentManager* scripts,
               std::uint64_t id, Hooks hooks, PageCare care, WebKitWebView* related)
    : label_(spec.label),
      id_(id),
      hooks_(std::move(hooks)),
      care_(std::move(care)),
      requested_size_(spec.width, spec.height),
      free_page_size_(spec.width, spec.height),
      wanted_decorations_(spec.decorations),
      page_(page_uri(spec.page), static_cast<bool>(care_.error_page), care_.hang_limit) {
  toplevel_ = new_toplevel(spec, titlebar_);
  webview_ = new_webview(context, scripts, related, spec.user_agent);
  // The page's minimum, whatever the title bar and frame add around it.
  if (spec.min_size) gtk_widget_set_size_request(GTK_WIDGET(webview_), spec.min_size->first, spec.min_size->second);
  gtk_container_add(GTK_CONTAINER(gtk()), GTK_WIDGET(webview_));
  network_ = g_network_monitor_get_default();
  title_ = spec.title;
  navigation_guard_ = std::make_unique<NavigationGuard>(
      webview_, label_, hooks_.top_documents,
      NavigationGuard::Outcomes{[this](std::string_view url) {
                                  if (new_windows_.admit(RateGate::Clock::now())) open_new_window(url);
                                },
                                [this](std::optional<std::string> origin) { show_top_origin(origin.value_or("")); }});
  connect_signals();

  load_own(page_.first_page());
  gtk_widget_show(GTK_WIDGET(webview_));
  if (spec.position && on_x11()) {
    // Asked before the window maps, and once more when it has: some window
    // managers place a new window by their own rules first.
    gtk_window_move(gtk(), spec.position->first, spec.position->second);
    struct At {
      int x, y;
    };
    g_signal_connect_data(gtk(), "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer at) -> gboolean {
      auto* p = static_cast<At*>(at);
      gtk_window_move(GTK_WINDOW(widget), p->x, p->y);
      g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, at);
      return FALSE;
    }), new At{spec.position->first, spec.position->second},
                          [](gpointer at, GClosure*) { delete static_cast<At*>(at); }, GConnectFlags(0));
  }
  if (spec.maximized) gtk_window_maximize(gtk());
  if (spec.visible) {
    if (spec.focused) gtk_window_present(gtk());
    else gtk_widget_show(GTK_WIDGET(gtk()));
  }
}

void Window::connect_signals() {
  GtkWidget* toplevel = GTK_WIDGET(gtk());
  GtkWidget* page = GTK_WIDGET(webview_);
  connect(toplevel, signals::delete_event, on_delete, this);
  connect(toplevel, signals::destroy, on_destroy, this);
  connect(toplevel, signals::window_state_event, on_window_state, this);
  connect(toplevel, signals::configure_event, on_configure, this);
  connect(page, signals::button_press_event, on_button_press, this);
  // After the web view's own handler: only keys that the page left alone
  // come back here.
  connect_after(page, signals::key_press_event, on_key_press, this);
  connect(page, signals::size_allocate, on_page_allocated, this);
  connect(webview_, signals::user_message_received, on_user_message, this);
  connect(webview_, signals::web_process_terminated, on_process_terminated, this);
  connect(G_OBJECT(webview_), signals::notify_web_process_responsive, on_responsive_changed, this);
  connect(webview_, signals::load_changed, on_load_changed, this);
  connect(webview_, signals::load_failed_with_tls_errors, on_load_failed_tls, this);
  connect(webview_, signals::load_failed, on_load_failed, this);
  connect(webview_, signals::create, on_create, this);
  connect(webview_, signals::context_menu, on_context_menu, this);
  decide_permissions(webview_, hooks_.notification_origins);
  if (network_) connect(network_, signals::network_changed, on_network_changed, this);
}

Window::~Window() {
  navigation_guard_.reset();
  stop_timer(hang_timer_);
  stop_timer(reload_timer_);
  stop_timer(retry_timer_);
  stop_timer(resize_source_);
  stand_ins_.clear();
  if (network_) g_signal_handlers_disconnect_by_data(network_, this);
  if (question_) {
    g_signal_handlers_disconnect_by_data(question_, this);
    gtk_widget_destroy(std::exchange(question_, nullptr));
  }
  if (!destroyed_) {
    g_signal_handlers_disconnect_by_data(gtk(), this);
    g_signal_handlers_disconnect_by_data(webview_, this);
    destroyed_ = true;
    gtk_widget_destroy(GTK_WIDGET(gtk()));
  }
  toplevel_.reset();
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
  w->stop_timer(w->retry_timer_);
  w->stop_timer(w->resize_source_);
  w->stand_ins_.clear();
  if (w->question_) {
    g_signal_handlers_disconnect_by_data(w->question_, w);
    gtk_widget_destroy(std::exchange(w->question_, nullptr));
  }
  if (w->network_) g_signal_handlers_disconnect_by_data(w->network_, w);
  g_signal_handlers_disconnect_by_data(w->webview_, w);
  if (w->hooks_.destroyed) w->hooks_.destroyed(*w);  // may delete w
}

gboolean Window::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  constexpr auto screen_sized = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
  const bool was_screen_sized = (w->state_ & screen_sized) != 0;
  w->state_ = event->new_window_state;
  // Back from maximized: the window manager restores the window's frame as it
  // was, and the title bar may have come or gone since (or, for a window that
  // started maximized, gone after the frame was measured): the page gets its
  // size from before.
  if (was_screen_sized && !(w->state_ & screen_sized)) {
    w->keep_page_size(w->free_page_size_);
    gtk_widget_queue_resize(GTK_WIDGET(w->webview_));  // looked at in the next layout, whatever came first
  }
  if (w->hooks_.geometry_changed) w->hooks_.geometry_changed(*w);
  return FALSE;
}

gboolean Window::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (w->hooks_.geometry_changed) w->hooks_.geometry_changed(*w);
  return FALSE;
}

// Remembers the press for start_dragging(), which needs its button, root position and time. FALSE
// lets the page receive the click as well.
gboolean Window::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS) {
    w->last_press_ = {event->button, event->x_root, event->y_root, event->time, true};
  }
  return FALSE;
}

// F5 and Ctrl+R reload, Alt+Left and Alt+Right go back and forward in the
// window's own history. The web view hands a key on only when the page did
// not handle it (no preventDefault, no default action of its own).
gboolean Window::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  const guint mods = event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK | GDK_SUPER_MASK);
  const guint key = gdk_keyval_to_lower(event->keyval);
  if ((key == GDK_KEY_F5 && mods == 0) || (key == GDK_KEY_r && mods == GDK_CONTROL_MASK)) {
    log::debug("window " + w->label_ + ": reload");
    webkit_web_view_reload(w->webview_);
    return TRUE;
  }
  if (mods == GDK_MOD1_MASK && (key == GDK_KEY_Left || key == GDK_KEY_KP_Left)) {
    if (webkit_web_view_can_go_back(w->webview_)) webkit_web_view_go_back(w->webview_);
    return TRUE;
  }
  if (mods == GDK_MOD1_MASK && (key == GDK_KEY_Right || key == GDK_KEY_KP_Right)) {
    if (webkit_web_view_can_go_forward(w->webview_)) webkit_web_view_go_forward(w->webview_);
    return TRUE;
  }
  return FALSE;
}

// Before the load counts as failed (and its error page is shown): the application
// may trust the certificate, and load the page again.
gboolean Window::on_load_failed_tls(WebKitWebView*, gchar* uri, GTlsCertificate* peer, GTlsCertificateFlags,
                                    gpointer self) {
  auto* w = static_cast<Window*>(self);
  return w->hooks_.tls_failure && w->hooks_.tls_failure(*w, uri, peer);
}

gboolean Window::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // Without a hook the message is reported as unhandled; otherwise TRUE claims it, and the hook is
  // responsible for any reply.
  if (!w->hooks_.message) return FALSE;
  w->hooks_.message(*w, message);
  return TRUE;
}

// Requests that raise a window or reach its page are traced to the developer
// log, in the order the main loop carries them out.
void Window::show() {
  log::debug("window " + label_ + ": show");
  gtk_widget_show(GTK_WIDGET(gtk()));
}
void Window::present(std::string_view activation_token) {
  log::debug("window " + label_ + ": present" +
             (activation_token.empty() ? std::string() : " with activation token " + std::string(activation_token)));
  // The token goes with the request to raise, so the desktop lets the window
  // come to the front. X11: the startup id becomes the window's
  // _NET_STARTUP_ID, the time it carries its user time, and the toolkit
  // completes that launch ("remove: ID=...") whether the window was shown,
  // minimized or hidden. Wayland: the present activates the window with the
  // token (xdg_activation_v1) where the compositor offers it.
  if (!activation_token.empty()) gtk_window_set_startup_id(gtk(), std::string(activation_token).c_str());
  gtk_widget_show(GTK_WIDGET(gtk()));
  gtk_window_deiconify(gtk());
  gtk_window_present(gtk());
}
void complete_launch(std::string_view activation_token) {
  if (activation_token.empty()) return;
  log::debug("launch " + std::string(activation_token) + " completed without a window");
  gdk_notify_startup_complete_with_id(std::string(activation_token).c_str());
}
void Window::hide() {
  close_question();
  gtk_widget_hide(GTK_WIDGET(gtk()));
}
void Window::unminimize() {
  log::debug("window " + label_ + ": restore");
  gtk_window_deiconify(gtk());
}
void Window::minimize() { gtk_window_iconify(gtk()); }
void Window::maximize() { gtk_window_maximize(gtk()); }
void Window::focus() {
  log::debug("window " + label_ + ": focus");
  gtk_window_present(gtk());
}
void Window::set_decorations(bool on) {
  wanted_decorations_ = on;
  apply_decorations();
}

void Window::set_page_offline() { feed({PageEvent::Kind::offline_shown}); }

void Window::apply_decorations() {
  const bool on = wanted_decorations_ || !page_.page_shown() || !top_origin_.empty();
  if (gtk_widget_get_visible(titlebar_) == on) return;
  log::debug("window " + label_ + (on ? ": title bar on" : ": title bar off"));
  // The page keeps its size and, where the window can be placed, its place
  // on the screen: the window grows or shrinks by the title bar above it.
  GtkAllocation page;
  gtk_widget_get_allocation(GTK_WIDGET(webview_), &page);
  std::pair<int, int> size = gtk_widget_get_realized(GTK_WIDGET(webview_)) && page.width > 1 && page.height > 1
                                 ? std::make_pair(page.width, page.height)
                                 : requested_size_;
  const bool free = sized_freely();
  if (free && on_x11() && gtk_widget_get_mapped(GTK_WIDGET(gtk()))) {
    int bar = 0;
    if (on) gtk_widget_get_preferred_height(titlebar_, nullptr, &bar);
    else bar = gtk_widget_get_allocated_height(titlebar_);
    int x = 0, y = 0;
    gtk_window_get_position(gtk(), &x, &y);
    gtk_window_move(gtk(), x, on ? y - bar : y + bar);
  }
  gtk_widget_set_visible(titlebar_, on);
  if (free) keep_page_size(size);
}

bool Window::sized_freely() const {
  return !is_maximized() && !is_fullscreen() && !(state_ & GDK_WINDOW_STATE_TILED);
}

void Window::keep_page_size(std::pair<int, int> size) {
  keep_page_size_ = size;
  free_page_size_ = size;
  keep_page_tries_ = 4;
}

void Window::show_top_origin(std::string origin) {
  top_origin_ = std::move(origin);
  gtk_window_set_title(gtk(), (top_origin_.empty() ? title_ : top_origin_).c_str());
  apply_decorations();
}

void Window::load_own(const std::string& uri) {
  if (navigation_guard_) navigation_guard_->own_load(uri);
  webkit_web_view_load_uri(webview_, uri.c_str());
}

void Window::stop_timer(guint& id) {
  if (id) g_source_remove(id);
  id = 0;
}

// ---- the page's state

void Window::feed(PageEvent event) {
  event.now = CrashHistory::Clock::now();
  PageAction action = page_.on(event);
  carry_out(action);
  apply_decorations();
}

void Window::carry_out(const PageAction& a) {
  if (a.cancel_timers) {
    stop_timer(reload_timer_);
    stop_timer(retry_timer_);
  }
  if (a.close_question) close_question();
  if (a.stop_hang_count) stop_timer(hang_timer_);
  if (a.count_hang && !hang_timer_) {
    hang_timer_ = g_timeout_add_seconds(static_cast<guint>(PageState::tick.count()), [](gpointer self) -> gboolean {
      auto* w = static_cast<Window*>(self);
      w->feed({PageEvent::Kind::hang_tick, {}, LoadFailure::other, w->waiting_on_dialog()});
      return w->hang_timer_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }, this);
  }
  if (a.load) {
    if (a.load_delay.count() > 0) {
      pending_load_ = *a.load;
      load_later(a.load_delay);
    } else {
      load_own(*a.load);
    }
  }
  if (a.error_page) {
    show_error_page(*a.error_page, a.error_reason);
    retry_later(a.retry_in);
  }
  if (a.ask) ask_about_hang();
  if (a.end_process) {
    log::warning("the page of window `" + label_ + "` stopped responding; ending its web process");
    // Emits "web-process-terminated", which reloads the page.
    webkit_web_view_terminate_web_process(webview_);
  }
}

void Window::load_later(std::chrono::milliseconds delay) {
  stop_timer(reload_timer_);
  reload_timer_ = g_timeout_add(static_cast<guint>(delay.count()), [](gpointer self) -> gboolean {
    auto* w = static_cast<Window*>(self);
    w->reload_timer_ = 0;
    w->feed({PageEvent::Kind::reload_due});
    return G_SOURCE_REMOVE;
  }, this);
}

void Window::retry_later(std::chrono::milliseconds delay) {
  stop_timer(retry_timer_);
  if (delay.count() <= 0) return;
  retry_timer_ = g_timeout_add(static_cast<guint>(delay.count()), [](gpointer self) -> gboolean {
    auto* w = static_cast<Window*>(self);
    w->retry_timer_ = 0;
    w->feed({PageEvent::Kind::retry_due});
    return G_SOURCE_REMOVE;
  }, this);
}

void Window::show_error_page(const std::string& uri, LoadFailure why) {
  std::string html = care_.error_page(uri, why);
  // Shown in the failed address's place, so that a reload or Retry loads that address again.
  if (navigation_guard_) navigation_guard_->own_load(uri);
  webkit_web_view_load_alternate_html(webview_, html.c_str(), uri.c_str(), nullptr);
}

void Window::on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) {
  if (available) static_cast<Window*>(self)->feed({PageEvent::Kind::network_back});
}

void Window::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<Window*>(self);
  log::warning("the web process of window `" + w->label_ + "` " + termination_text(reason));
  w->stand_ins_.clear();
  if (w->hooks_.page_gone) w->hooks_.page_gone(*w);
  w->feed({PageEvent::Kind::process_ended, w->url()});
}

void Window::on_responsive_changed(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (webkit_web_view_get_is_web_process_responsive(w->webview_)) {
    w->feed({PageEvent::Kind::responsive});
  } else {
    w->feed({PageEvent::Kind::unresponsive, {}, LoadFailure::other, w->waiting_on_dialog()});
  }
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) w->feed({PageEvent::Kind::load_committed});
  else if (event == WEBKIT_LOAD_FINISHED) w->feed({PageEvent::Kind::load_finished});
}

gboolean Window::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto* w = static_cast<Window*>(self);
  LoadFailure why = failure_of(error);
  if (why == LoadFailure::cancelled) return FALSE;
  log::warning("window `" + w->label_ + "` could not load " + (uri ? uri : "") + ": " +
               (error ? error->message : ""));
  PageAction action = w->page_.on({PageEvent::Kind::load_failed, uri ? uri : "", why, false,
                                   CrashHistory::Clock::now()});
  w->carry_out(action);
  w->apply_decorations();
  return action.let_engine_show_error ? FALSE : TRUE;
}

// ---- a page that stopped responding

// A dialog that the page's web process waits on: one of the toolkit's windows
// over this one (print, file chooser) or one the engine shows inside the web
// view (alert, confirm, prompt, authentication).
bool Window::waiting_on_dialog() const {
  bool found = false;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l && !found; l = l->next) {
    auto* other = GTK_WINDOW(l->data);
    found = GTK_WIDGET(other) != question_ && gtk_window_get_transient_for(other) == gtk() &&
            gtk_widget_get_visible(GTK_WIDGET(other));
  }
  g_list_free(toplevels);
  if (found) return true;
  gtk_container_forall(
      GTK_CONTAINER(webview_),
      [](GtkWidget* child, gpointer out) {
        if (gtk_widget_get_visible(child)) *static_cast<bool*>(out) = true;
      },
      &found);
  return found;
}

void Window::ask_about_hang() {
  if (question_) return;
  enum : int { answer_wait = 1, answer_reload = 2 };
  question_ = gtk_message_dialog_new(gtk(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                     "%s", care_.not_responding.c_str());
  if (!care_.not_responding_detail.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question_), "%s", care_.not_responding_detail.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(question_), care_.not_responding.c_str());
  // Alt and the first letter answer from the keyboard.
  gtk_dialog_add_button(GTK_DIALOG(question_), ("_" + care_.wait).c_str(), answer_wait);
  gtk_dialog_add_button(GTK_DIALOG(question_), ("_" + care_.reload).c_str(), answer_reload);
  gtk_dialog_set_default_response(GTK_DIALOG(question_), answer_wait);
  g_signal_connect(question_, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer self) {
    auto* w = static_cast<Window*>(self);
    w->close_question();
    w->feed({response == answer_reload ? PageEvent::Kind::reload_chosen
                                       : response == answer_wait ? PageEvent::Kind::wait_chosen
                                                                 : PageEvent::Kind::question_gone});
  }), this);
  log::debug("window " + label_ + ": asking whether to wait for its page");
  gtk_widget_show(question_);
}

void Window::close_question() {
  if (!question_) return;
  GtkWidget* q = question_;
  question_ = nullptr;
  g_signal_handlers_disconnect_by_data(q, this);
  gtk_widget_destroy(q);
  feed({PageEvent::Kind::question_gone});
}

// ---- new windows

GtkWidget* Window::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* w = static_cast<Window*>(self);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const bool gesture = action && webkit_navigation_action_is_user_gesture(action);
  std::string_view target(uri ? uri : "");
  if (target.empty() || target == "about:blank") return w->stand_in(gesture);
  if (!gesture) return nullptr;
  bool web = target.rfind("https://", 0) == 0 || target.rfind("http://", 0) == 0;
  if (web && w->new_windows_.admit(RateGate::Clock::now())) w->open_new_window(target);
  return nullptr;  // never a web view of the engine's own: the page gets null
}

void Window::open_new_window(std::string_view url) {
  if (!(hooks_.may_download && hooks_.may_download(*this, url))) {
    if (hooks_.new_window) hooks_.new_window(*this, url);
    return;
  }
  // It may be a file the page offers (an attachment): look before handing it on.
  if (stand_ins_.size() >= max_stand_ins) {
    if (hooks_.new_window) hooks_.new_window(*this, url);
    return;
  }
  if (!GTK_IS_WIDGET(stand_in(true))) return;
  StandIn& s = *stand_ins_.back();
  s.probing = true;
  s.address = std::string(url);
  webkit_web_view_load_uri(s.view.get(), s.address.c_str());
}

// A hidden web view for a pop-up: for a user's request, and only a few at a
// time, each gone after a while if nothing navigates it.
GtkWidget* Window::stand_in(bool user_gesture) {
  if (!user_gesture || stand_ins_.size() >= max_stand_ins) return nullptr;
  auto s = std::make_unique<StandIn>();
  s->owner = this;
  s->view = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(
      g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", webview_, nullptr))));
  g_signal_connect(s->view.get(), "decide-policy", G_CALLBACK(StandIn::on_decide), s.get());
  g_signal_connect(s->view.get(), "close", G_CALLBACK(StandIn::on_close), s.get());
  s->timer = g_timeout_add_seconds(stand_in_seconds, [](gpointer raw) -> gboolean {
    auto* standin = static_cast<StandIn*>(raw);
    standin->timer = 0;
    StandIn::on_close(nullptr, standin);
    return G_SOURCE_REMOVE;
  }, s.get());
  GtkWidget* widget = GTK_WIDGET(s->view.get());
  stand_ins_.push_back(std::move(s));
  return widget;
}

void Window::StandIn::on_close(WebKitWebView*, gpointer self) {
  auto* s = static_cast<StandIn*>(self);
  Window* w = s->owner;
  // Freed on the next turn of the loop: the engine may still be inside a signal of the view.
  auto it = std::find_if(w->stand_ins_.begin(), w->stand_ins_.end(), [s](auto& p) { return p.get() == s; });
  if (it == w->stand_ins_.end()) return;
  auto doomed = std::shared_ptr<StandIn>(std::move(*it));
  w->stand_ins_.erase(it);
  if (doomed->timer) {
    g_source_remove(doomed->timer);
    doomed->timer = 0;
  }
  g_signal_handlers_disconnect_by_data(doomed->view.get(), doomed.get());
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
                  new std::shared_ptr<StandIn>(std::move(doomed)),
                  [](gpointer p) { delete static_cast<std::shared_ptr<StandIn>*>(p); });
}

gboolean Window::StandIn::on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) {
  auto* s = static_cast<StandIn*>(self);
  Window* w = s->owner;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && s->probing) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    const bool attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
    const bool file = attachment || !webkit_response_policy_decision_is_mime_type_supported(response_decision);
    webkit_policy_decision_ignore(decision);
    if (file) {
      // The window's own page downloads it, by the window's download rules.
      log::debug("window " + w->label_ + ": new window on a file, downloaded");
      // The web context carries the download on; this reference is not needed.
      GObjectPtr<WebKitDownload>::adopt(webkit_web_view_download_uri(w->webview_, s->address.c_str()));
    } else if (w->hooks_.new_window) {
      w->hooks_.new_window(*w, s->address);
    }
    on_close(nullptr, s);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || s->probing) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = request ? webkit_uri_request_get_uri(request) : "";
  if (uri.empty() || uri == "about:blank") return FALSE;
  webkit_policy_decision_ignore(decision);
  // The user asked for the pop-up; its first web address goes where a new
  // window on that address would.
  bool web = uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0;
  if (web && w->new_windows_.admit(RateGate::Clock::now())) {
    on_close(nullptr, s);  // `s` lives until the loop turns
    w->open_new_window(uri);
    return TRUE;
  }
  on_close(nullptr, s);
  return TRUE;
}

// The context menu offers only what works here: opening a link in a new
// window of the engine's (which this shell never makes) gives way to opening
// it where a new window on that link would go.
gboolean Window::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                 gpointer self) {
  auto* w = static_cast<Window*>(self);
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
#ifndef SHELLKIT_DEVELOPER_EXTRAS
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
#endif
        webkit_context_menu_remove(menu, item);
        break;
      default:
        break;
    }
  }
  g_list_free(items);
  const char* link = hit && webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit)
                                                                          : nullptr;
  std::string_view target(link ? link : "");
  if (target.rfind("https://", 0) == 0 || target.rfind("http://", 0) == 0) {
    auto open = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new("open-link-outside", G_VARIANT_TYPE_STRING));
    g_signal_connect(open.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer self) {
      auto* w = static_cast<Window*>(self);
      if (w->new_windows_.admit(RateGate::Clock::now())) w->open_new_window(g_variant_get_string(parameter, nullptr));
    }), w);
    webkit_context_menu_prepend(menu, webkit_context_menu_item_new_from_gaction(
                                          G_ACTION(open.get()), w->care_.open_link.c_str(),
                                          g_variant_new_string(link)));
  }
  return FALSE;  // the engine shows what is left
}

void Window::on_page_allocated(GtkWidget*, GdkRectangle* allocation, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // A maximized window's size is the screen's: neither the size to come back
  // to nor a correction waiting for the window's return is touched by it.
  if (!w->sized_freely()) return;
  const std::pair<int, int> page{allocation->width, allocation->height};
  if (!w->keep_page_size_) {
    if (page.first > 1 && page.second > 1) w->free_page_size_ = page;
    return;
  }
  // The change is laid out over the next few allocations; correct at most a
  // few times, so the window manager keeps the last word.
  if (page == *w->keep_page_size_ || --w->keep_page_tries_ <= 0) {
    w->keep_page_size_.reset();
    w->free_page_size_ = page;
    return;
  }
  // The window's size that gives the page its size, reckoned from the size
  // this layout was made for: the window may be configured again before the
  // resize goes out.
  int width = 0, height = 0;
  gtk_window_get_size(w->gtk(), &width, &height);
  w->resize_to_ = {width + w->keep_page_size_->first - page.first, height + w->keep_page_size_->second - page.second};
  // Resized once the toolkit has finished laying the window out.
  if (w->resize_source_) return;
  w->resize_source_ = g_idle_add([](gpointer self) -> gboolean {
    auto* w = static_cast<Window*>(self);
    w->resize_source_ = 0;
    if (w->keep_page_size_ && w->sized_freely()) gtk_window_resize(w->gtk(), w->resize_to_.first, w->resize_to_.second);
    return G_SOURCE_REMOVE;
  }, w);
}

void Window::place(std::optional<std::pair<int, int>> position, std::pair<int, int> page_size) {
  requested_size_ = page_size;
  free_page_size_ = page_size;
  gtk_window_set_default_size(gtk(), page_size.first, page_size.second);
  if (position && on_x11()) gtk_window_move(gtk(), position->first, position->second);
}

std::pair<int, int> Window::content_origin() const {
  GtkWidget* top = gtk_widget_get_visible(titlebar_) ? titlebar_ : gtk_bin_get_child(GTK_BIN(gtk()));
  GtkAllocation a{};
  if (top) gtk_widget_get_allocation(top, &a);
  // A child put in just now (a menu bar's box) is not laid out yet: the frame is where it was.
  if (top && a.x >= 0 && a.y >= 0 && a.width > 1) content_origin_ = {a.x, a.y};
  return content_origin_;
}

bool Window::on_x11() const {
  // By the display's type name: the X11 header would bring Xlib's macros along.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gtk()));
  return display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display";
}

void Window::navigate(std::string_view uri) { load_own(std::string(uri)); }

void Window::evaluate(std::string_view script) {
  log::debug("window " + label_ + ": script of " + std::to_string(script.size()) + " bytes");
  // The length is passed because a string_view need not end in a null byte. With no callback, the
  // script's result and errors are not reported.
  webkit_web_view_evaluate_javascript(webview_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// The polite way to close: the hook may refuse by returning false, and without a hook the window
// closes. destroy() skips that question. Either may end with the object deleted by the destroyed
// hook.
void Window::request_close() {
  if (destroyed_) return;
  bool proceed = hooks_.close_requested ? hooks_.close_requested(*this) : true;
  if (proceed) destroy();
}

void Window::destroy() {
  if (destroyed_) return;
  gtk_widget_destroy(GTK_WIDGET(gtk()));  // emits "destroy" -> on_destroy
}

void Window::toggle_maximize() {
  if (is_maximized()) gtk_window_unmaximize(gtk());
  else gtk_window_maximize(gtk());
}

void Window::set_title(std::string_view title) {
  title_ = std::string(title);
  if (top_origin_.empty()) gtk_window_set_title(gtk(), title_.c_str());
}

Status Window::start_dragging() {
  if (!last_press_.valid) return fail("no pointer button is pressed");
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk()));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gtk()));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gdk || !pointer) return fail("the window has no pointer to drag with");
  GdkModifierType mask{};
  gdk_device_get_state(pointer, gdk, nullptr, &mask);
  guint button_mask = GDK_BUTTON1_MASK << (last_press_.button - 1);
  if (last_press_.button < 1 || last_press_.button > 5 || !(mask & button_mask)) {
    return fail("no pointer button is pressed");
  }
  gtk_window_begin_move_drag(gtk(), static_cast<gint>(last_press_.button), static_cast<gint>(last_press_.x_root),
                             static_cast<gint>(last_press_.y_root), last_press_.time);
  last_press_.valid = false;
  return {};
}

bool Window::is_maximized() const { return gtk_window_is_maximized(gtk()); }
bool Window::is_fullscreen() const { return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
bool Window::is_minimized() const { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; }
bool Window::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(gtk())); }
bool Window::is_focused() const { return gtk_window_is_active(gtk()); }
bool Window::is_decorated() const { return gtk_widget_get_visible(titlebar_); }
bool Window::is_resizable() const { return gtk_window_get_resizable(gtk()); }
std::string Window::title() const {
  const char* t = gtk_window_get_title(gtk());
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
  gtk_window_get_size(gtk(), &w, &h);
  return {w, h};
}
std::pair<int, int> Window::position() const {
  int x = 0, y = 0;
  gtk_window_get_position(gtk(), &x, &y);
  return {x, y};
}
double Window::scale_factor() const { return gtk_widget_get_scale_factor(GTK_WIDGET(gtk())); }

}  // namespace shellkit
