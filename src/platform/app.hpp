// The application: built from a Builder and a Context, it owns the main loop,
// the window registry, the command bridge, events, resources and plugins.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge_host.hpp"
#include "platform/color_scheme.hpp"
#include "platform/core/context.hpp"
#include "platform/downloads.hpp"
#include "platform/core/events.hpp"
#include "platform/gobject.hpp"
#include "platform/core/invocation.hpp"
#include "platform/core/main_queue.hpp"
#include "platform/core/page_outbox.hpp"
#include "platform/plugin.hpp"
#include "platform/resources.hpp"
#include "platform/core/result.hpp"
#include "platform/sandbox.hpp"
#include "platform/tls_trust.hpp"
#include "platform/web_context.hpp"
#include "platform/window.hpp"
#include "platform/window_memory.hpp"
#include "platform/core/workers.hpp"

namespace shellkit {

struct WindowEvent {
  enum class Kind { close_requested, destroyed } kind;
  // For close requests: set to true to keep the window.
  bool prevent_close = false;
};

struct MenuEvent {
  std::string id;
  // For an item of a tray's menu: the activation token the tray host handed
  // over before the click (see TrayActivation); empty otherwise.
  std::string activation_token;
};

struct RunEvent {
  enum class Kind { ready, exit_requested, exit } kind;
  int status = 0;
  bool prevent_exit = false;
};

class Tray;

using SetupFn = std::function<Status(App&)>;
using MenuHandler = std::function<void(App&, const MenuEvent&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

// A user-initiated request of a page for a new window on an http(s) URL, or a
// user's top-level navigation that the window does not make; the platform
// never opens either in a web view of its own.
struct NewWindowRequest {
  Caller caller;     // the document the user's gesture went to (else the window's page)
  std::string url;
};
using NewWindowHandler = std::function<void(App&, const NewWindowRequest&)>;

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> p) { return add(plugins_, std::move(p)); }
  // The application's own commands, which pages call by their bare names.
  Builder& bare_commands(CommandTable commands) { return set(bare_commands_, std::move(commands)); }
  Builder& on_menu_event(MenuHandler h) { return add(menu_handlers_, std::move(h)); }
  Builder& setup(SetupFn fn) { return set(setup_, std::move(fn)); }
  Builder& on_window_event(WindowEventHandler h) { return add(window_handlers_, std::move(h)); }
  // Who decides on pages' new-window requests (none: they do nothing).
  Builder& on_new_window(NewWindowHandler h) { return set(new_window_handler_, std::move(h)); }
  // Which pages may download and who hears of finished downloads (none: no
  // download is accepted).
  Builder& downloads(DownloadHooks hooks) { return set(download_hooks_, std::move(hooks)); }
  // Which addresses the windows' top documents may come from (none: any); a
  // user's top-level navigation elsewhere goes to the new-window handler.
  Builder& top_navigation(TopNavigationRule rule) { return set(top_navigation_rule_, std::move(rule)); }
  // Creates the main loop and initializes the plugins in registration order.
  Result<std::unique_ptr<App>> build(Context context);

 private:
  friend class App;
  template <class T>
  Builder& set(T& field, T value) {
    field = std::move(value);
    return *this;
  }
  template <class T>
  Builder& add(std::vector<T>& list, T value) {
    list.push_back(std::move(value));
    return *this;
  }

  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandTable bare_commands_;
  std::vector<MenuHandler> menu_handlers_;
  SetupFn setup_;
  std::vector<WindowEventHandler> window_handlers_;
  NewWindowHandler new_window_handler_;
  DownloadHooks download_hooks_;
  TopNavigationRule top_navigation_rule_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the loop until exit and returns the exit status. Calls `on_run` for
  // each run event.
  int run(RunEventHandler on_run);

  // --- any thread ---
  const Context& context() const { return context_; }
  const AppInfo& info() const { return context_.info; }
  bool post(std::function<void()> fn) { return queue_.post(std::move(fn)); }
  bool post_coalesced(std::string_view key, std::function<void()> fn,
                      std::chrono::milliseconds spacing = std::chrono::milliseconds(0)) {
    return queue_.post_coalesced(key, std::move(fn), spacing);
  }
  bool on_main_thread() const { return queue_.on_main_thread(); }
  Workers& workers() { return workers_; }
  EventBus& events() { return events_; }
  ResourceTable& resources() { return resources_; }
  // Asks the loop to end with `status`.
  void exit(int status);
  // Ends the loop and starts the program again with the same arguments.
  void restart();
  // Fires a page callback; dropped quietly when the page is gone. Messages to
  // pages are handed over in the order sent, a slice per turn of the main loop.
  void send(const Channel& channel, nlohmann::json payload);
  // The same for a payload whose keys reach the page in the order given.
  void send_ordered(const Channel& channel, const nlohmann::ordered_json& payload);
  // Adds a menu-event handler (the tray adds its own).
  void add_menu_handler(MenuHandler h);
  // Delivers a menu event to every app-wide handler (main thread).
  void dispatch_menu_event(const MenuEvent& e);
  // Keeps the application's tray until the exit clean-up (main thread).
  void set_tray(std::shared_ptr<Tray> tray) { tray_ = std::move(tray); }
  const Tray* tray() const { return tray_.get(); }
  Tray* tray() { return tray_.get(); }
  Plugin* plugin(std::string_view name) const;
  template <class P>
  P* plugin_as(std::string_view name) const { return dynamic_cast<P*>(plugin(name)); }
  // A flag that turns true when the web view's page goes away (the web view
  // is destroyed or its web process ends), so long work done for that page (a
  // download) can stop. Already true for unknown ids.
  std::shared_ptr<const std::atomic<bool>> webview_gone(std::uint64_t webview_id) const;
  // Runs `fn` on the main thread and waits for it; inline when already there.
  void run_on_main(const std::function<void()>& fn);

  // --- main thread ---
  // Adds a window-event handler after the builder's (the setup step adds the
  // ones that need the application); not from inside a window-event handler.
  void add_window_event_handler(WindowEventHandler h) { window_handlers_.push_back(std::move(h)); }
  Window* window(std::string_view label) const;
  std::vector<Window*> windows() const;
  Result<Window*> create_window(const WindowSpec& spec);
  // Exit clean-up: plugin exit hooks in order (runs once).
  void cleanup();
  // During the exit hooks of a restart: the id of the process started to take
  // this one's place (it carries restart_mark_env). Empty otherwise.
  std::optional<long> successor() const { return successor_; }

  static constexpr int restart_status = 2147483647;

 private:
  friend class Builder;
  App(Builder&& builder, Context&& context);
  Status init_plugins();
  void request_exit(int status, bool restart);
  void setup_web_context(SandboxProbe& sandbox_probe);
  Window::Hooks window_hooks(const std::string& label);
  // Whether a document of `origin` in the window may use the engine's notifications.
  bool origin_may_notify(const std::string& window_label, std::string_view origin) const;
  void window_destroyed(Window& w);
  void page_gone(Window& w);
  void forget_page(Window& w, bool view_remains);
  WebKitWebView* process_to_share() const;
  void finish_exit(int status);
  void start_successor();
  void send_serialized(const Channel& channel, const std::string& payload_text, std::size_t reserved = 0);
  // Hands the next slice of page messages to their web processes (main thread).
  void flush_outbox();
  static void on_delivered(GObject* source, GAsyncResult* result, gpointer note);
  WindowSpec recalled(const WindowSpec& spec);
  void remember_soon(Window& w);
  void remember(Window& w);

  Context context_;
  MainQueue queue_;
  Workers workers_;
  PageOutbox outbox_;
  EventBus events_;
  ResourceTable resources_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  BridgeHost bridge_;
  std::vector<MenuHandler> menu_handlers_;
  std::mutex menu_lock_;
  SetupFn setup_;
  std::vector<WindowEventHandler> window_handlers_;
  NewWindowHandler new_window_handler_;
  TopNavigationRule top_navigation_rule_;
  std::unique_ptr<Downloads> downloads_;
  RunEventHandler run_handler_;
  std::shared_ptr<Tray> tray_;

  std::unique_ptr<ColorScheme> color_scheme_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::unique_ptr<TlsTrust> tls_trust_;
  UserScriptPtr page_script_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  mutable std::mutex gone_lock_;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> gone_flags_;
  std::uint64_t next_window_id_ = 1;
  std::unique_ptr<WindowMemory> memory_;
  std::map<std::string, guint, std::less<>> remember_timers_;  // label -> pending save
  std::map<std::string, WindowPlacement, std::less<>> placements_;  // as last seen
  GMainLoop* loop_ = nullptr;
  int exit_status_ = 0;
  bool restart_requested_ = false;  // main thread
  std::optional<long> successor_;
  std::atomic<bool> cleaned_up_{false};
  bool exiting_ = false;
};

}  // namespace shellkit
