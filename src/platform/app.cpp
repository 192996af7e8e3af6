#include "platform/app.hpp"

#include <algorithm>
#include <future>

#include "platform/core/bridge_message.hpp"
#include "platform/core/fatal.hpp"
#include "platform/load_trace.hpp"
#include "platform/core/log.hpp"
#include "platform/core/phase_log.hpp"
#include "platform/process.hpp"
#include "platform/web_data.hpp"
#include "platform/window_identity.hpp"

namespace shellkit {

bool valid_plugin_name(std::string_view name) {
  if (name.empty() || !(name[0] >= 'a' && name[0] <= 'z')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// ---------------------------------------------------------------- Builder

Result<std::unique_ptr<App>> Builder::build(Context context) {
  // Before any thread of the application starts: it sets the environment.
  confine_web_process_caches(web_data_directories(context.info).cache);
  std::unique_ptr<App> app(new App(std::move(*this), std::move(context)));
  // Plugins first: a later launch hands over and ends here, before the
  // toolkit and the web engine (and its network process) start.
  TRY(app->init_plugins());
  log::phase("plugins-initialized");
  // The sandbox's probe (a short bubblewrap run) goes on while the toolkit starts.
  SandboxProbe sandbox = SandboxProbe::start();
  set_program_identity(app->info());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");
  log::phase("toolkit-initialized");
  set_program_class(app->info());
  if (app->context().default_icon) set_default_window_icon(*app->context().default_icon);
  app->color_scheme_ = std::make_unique<ColorScheme>();
  app->setup_web_context(sandbox);
  log::phase("web-context-built");
  return app;
}

// ---------------------------------------------------------------- App

App::App(Builder&& b, Context&& context)
    : context_(std::move(context)),
      events_(EventBus::PageOutlet{
          [this](const std::vector<PageOutbox::Share>& shares) { return outbox_.reserve(shares); },
          [this](const Channel& c, std::string message, std::size_t reserved) {
            send_serialized(c, message, reserved);
          }}),
      plugins_(std::move(b.plugins_)),
      bridge_(*this, std::move(b.bare_commands_)),
      menu_handlers_(std::move(b.menu_handlers_)),
      setup_(std::move(b.setup_)),
      window_handlers_(std::move(b.window_handlers_)),
      new_window_handler_(std::move(b.new_window_handler_)),
      top_navigation_rule_(std::move(b.top_navigation_rule_)),
      downloads_(std::make_unique<Downloads>(*this, std::move(b.download_hooks_))) {}

App::~App() {
  color_scheme_.reset();
  for (auto& [label, id] : remember_timers_) g_source_remove(id);
  remember_timers_.clear();
  windows_.clear();
  downloads_.reset();
  if (loop_) g_main_loop_unref(loop_);
}

Status App::init_plugins() {
  for (std::size_t i = 0; i < plugins_.size(); ++i) {
    auto s = plugins_[i]->init(*this);
    if (s) continue;
    if (is_handed_over(s.error())) {
      // The launch ends normally: what the plugins that started hold goes
      // now; those that never started have nothing to let go of.
      cleaned_up_ = true;
      for (std::size_t j = 0; j < i; ++j) plugins_[j]->exit(*this);
    }
    return s;
  }
  return {};
}

void App::setup_web_context(SandboxProbe& sandbox_probe) {
  web_context_ = open_web_context(context_, sandbox_probe);
  downloads_->attach(web_context_.get());
  serve_assets(web_context_.get(), context_.assets);
  trust_certificates(web_context_.get(), context_.trusted_certificates);
  tls_trust_ = std::make_unique<TlsTrust>(web_context_.get(), context_.trusted_certificates);
  page_script_ = make_page_script(plugins_, context_.extra_page_script);
}

int App::run(RunEventHandler on_run) {
  run_handler_ = std::move(on_run);
  loop_ = g_main_loop_new(nullptr, FALSE);
  post([this] {
    log::phase("loop-ready");
    RunEvent ready{RunEvent::Kind::ready};
    if (run_handler_) run_handler_(*this, ready);
    for (const auto& spec : context_.windows) {
      if (auto w = create_window(spec); !w) {
        fatal("failed to create window `" + spec.label + "`: " + w.message());
      }
    }
    if (setup_) {
      if (auto s = setup_(*this); !s) {
        fatal("Failed to setup app: " + s.message());
      }
    }
    log::phase("setup-done");
  });
  g_main_loop_run(loop_);
  finish_exit(exit_status_);
  return exit_status_;
}

void App::exit(int status) { request_exit(status, false); }

void App::restart() { request_exit(restart_status, true); }

// A request the run handler prevents is dropped whole: a prevented restart
// leaves no restart behind for a later exit.
void App::request_exit(int status, bool restart) {
  // Posting fails only once the loop has ended and the exit clean-up is under
  // way on the main thread: the application is leaving already.
  post([this, status, restart] {
    if (exiting_) return;
    RunEvent request{RunEvent::Kind::exit_requested, status};
    if (run_handler_) run_handler_(*this, request);
    if (request.prevent_exit) return;
    // Before a successor starts: it reads where the windows were.
    for (auto& [label, w] : windows_) remember(*w);
    exiting_ = true;
    restart_requested_ = restart;
    exit_status_ = status;
    if (loop_) g_main_loop_quit(loop_);
  });
}

void App::finish_exit(int status) {
  queue_.close();
  if (restart_requested_) {
    // The new process starts before the exit hooks run, so that a plugin
    // holding something the new process needs (a bus name) can hand it over
    // directly instead of letting go of it first.
    start_successor();
    exit_status_ = 0;
  }
  cleanup();
  RunEvent done{RunEvent::Kind::exit, status};
  if (run_handler_) run_handler_(*this, done);
}

// The same program again, with this process's arguments.
void App::start_successor() {
  std::vector<std::string> argv = process_args();
  const std::string program = context_.restart_program ? context_.restart_program()
                                                       : restart_program(nullptr, executable_path());
  if (program.empty()) return;
  if (argv.empty()) argv.push_back(program);
  else argv[0] = program;
  if (auto pid = spawn_successor(argv)) successor_ = *pid;
  else log::error("failed to restart app: " + pid.message());
}

void App::cleanup() {
  if (cleaned_up_.exchange(true)) return;
  for (auto& p : plugins_) p->exit(*this);
  // What pages made (their trays among it) goes before the process does.
  for (auto& [label, w] : windows_) resources_.drop_webview(w->id());
  tray_.reset();
}

void App::send(const Channel& channel, nlohmann::json payload) {
  send_serialized(channel, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void App::send_ordered(const Channel& channel, const nlohmann::ordered_json& payload) {
  send_serialized(channel, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void App::send_serialized(const Channel& channel, const std::string& payload_text, std::size_t reserved) {
  std::string text = "{\"cb\":" + std::to_string(channel.callback_id) + ",\"payload\":" + payload_text + "}";
  if (reserved) outbox_.push_reserved(channel, std::move(text), reserved);
  else outbox_.push(channel, std::move(text));
  post_coalesced("shellkit:page-messages", [this] { flush_outbox(); });
}

namespace {
struct DeliveryNote {
  PageOutbox* outbox;
  PageOutbox::Message message;  // its text already handed over
};
}  // namespace

void App::flush_outbox() {
  for (PageOutbox::Message& m : outbox_.take_slice()) {
    Window* target = nullptr;
    for (auto& [label, w] : windows_) {
      if (w->id() == m.channel.webview_id) target = w.get();
    }
    if (!target) {
      outbox_.delivered(m);
      continue;
    }
    GVariant* params = g_variant_new("(tts)", static_cast<guint64>(m.channel.frame_id),
                                     static_cast<guint64>(m.channel.document_id), m.text.c_str());
    m.text = std::string();
    // Counted as on its way until the web process answers that the page took it.
    webkit_web_view_send_message_to_page(target->webview(), webkit_user_message_new("callback", params), nullptr,
                                         on_delivered, new DeliveryNote{&outbox_, std::move(m)});
  }
  if (outbox_.waiting()) post_coalesced("shellkit:page-messages", [this] { flush_outbox(); });
}

void App::on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<DeliveryNote> note(static_cast<DeliveryNote*>(data));
  GErrorSlot error;
  auto reply = GObjectPtr<WebKitUserMessage>::adopt(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  note->outbox->delivered(note->message);
}

void App::add_menu_handler(MenuHandler h) {
  std::lock_guard lk(menu_lock_);
  menu_handlers_.push_back(std::move(h));
}

void App::dispatch_menu_event(const MenuEvent& e) {
  std::vector<MenuHandler> handlers;
  {
    std::lock_guard lk(menu_lock_);
    handlers = menu_handlers_;
  }
  for (auto& h : handlers) h(*this, e);
}

Plugin* App::plugin(std::string_view name) const {
  for (auto& p : plugins_) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

std::shared_ptr<const std::atomic<bool>> App::webview_gone(std::uint64_t webview_id) const {
  std::lock_guard lk(gone_lock_);
  if (auto f = gone_flags_.find(webview_id); f != gone_flags_.end()) return f->second;
  return std::make_shared<std::atomic<bool>>(true);
}

void App::run_on_main(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!post([&fn, done] {
        fn();
        done->set_value();
      })) {
    return;
  }
  future.wait();
}

Window* App::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<Window*> App::windows() const {
  std::vector<Window*> all;
  for (auto& [label, w] : windows_) all.push_back(w.get());
  return all;
}

Result<Window*> App::create_window(const WindowSpec& spec) {
  if (!on_main_thread()) return fail("windows can only be created on the main thread");
  if (spec.label.empty()) return fail("a window needs a label");
  if (windows_.count(spec.label)) return fail("a window with label `" + spec.label + "` already exists");
  // Each window's pages learn its label first, then get the shared scripts.
  auto scripts = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  std::string label_script =
      "Object.defineProperty(window, '__shell_label', {value: " + nlohmann::json(spec.label).dump() + "});";
  WebKitUserScript* label = webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(scripts.get(), label);
  webkit_user_script_unref(label);
  webkit_user_content_manager_add_script(scripts.get(), page_script_.get());
  auto window = std::make_unique<Window>(recalled(spec), web_context_.get(), scripts.get(), next_window_id_++,
                                         window_hooks(spec.label), context_.page_care, process_to_share());
  Window* raw = window.get();
  trace_page_loads(raw->webview(), spec.label);
  if (tls_trust_->active()) tls_trust_->watch(raw->webview());
  {
    std::lock_guard lk(gone_lock_);
    gone_flags_[raw->id()] = std::make_shared<std::atomic<bool>>(false);
  }
  windows_.emplace(spec.label, std::move(window));
  return raw;
}

bool App::origin_may_notify(const std::string& window_label, std::string_view origin) const {
  if (context_.notification_command.empty() || !context_.access) return false;
  Caller caller;
  caller.window_label = caller.webview_label = window_label;
  caller.origin = std::string(origin);
  caller.url = caller.origin + "/";
  caller.local = is_local_content(caller.url, caller.origin);
  caller.document_active = true;
  return context_.access(context_.notification_command, caller).allowed;
}

Window::Hooks App::window_hooks(const std::string& label) {
  Window::Hooks hooks;
  hooks.close_requested = [this](Window& w) {
    WindowEvent e{WindowEvent::Kind::close_requested};
    for (auto& h : window_handlers_) h(w, e);
    return !e.prevent_close;
  };
  hooks.destroyed = [this](Window& w) { window_destroyed(w); };
  hooks.message = [this](Window& w, WebKitUserMessage* m) { bridge_.on_message(w, m); };
  hooks.page_gone = [this](Window& w) { page_gone(w); };
  hooks.top_documents = top_navigation_rule_;
  hooks.notification_origins = [this, label](std::string_view origin) { return origin_may_notify(label, origin); };
  hooks.tls_failure = [this](Window& w, const char* uri, GTlsCertificate* peer) {
    return tls_trust_->recover_document(w.webview(), uri, peer);
  };
  hooks.new_window = [this](Window& w, std::string_view url) {
    if (new_window_handler_) new_window_handler_(*this, NewWindowRequest{bridge_.gesture_caller(w), std::string(url)});
  };
  hooks.may_download = [this](Window& w, std::string_view url) { return downloads_->allowed(w.id(), url); };
  hooks.geometry_changed = [this](Window& w) { remember_soon(w); };
  return hooks;
}

// A later window's pages run in the web process of the first window still
// open: no process to start and initialise, and the service's pages are warm
// there already.
WebKitWebView* App::process_to_share() const {
  const Window* first = nullptr;
  for (const auto& [label, w] : windows_) {
    if (!first || w->id() < first->id()) first = w.get();
  }
  return first ? first->webview() : nullptr;
}

// ---- windows that keep their place

namespace {
// Saving waits until a move or resize has settled.
constexpr guint remember_after_ms = 500;

std::vector<ScreenArea> work_areas() {
  std::vector<ScreenArea> areas;
  GdkDisplay* display = gdk_display_get_default();
  const int n = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
    areas.push_back({r.x, r.y, r.width, r.height});
  }
  return areas;
}
}  // namespace

WindowSpec App::recalled(const WindowSpec& spec) {
  if (!spec.remember || context_.window_state_dir.empty()) return spec;
  if (!memory_) memory_ = std::make_unique<WindowMemory>(context_.window_state_dir);
  auto placement = memory_->recall(spec.label);
  if (!placement) return spec;
  WindowPlacement fit = fit_placement(*placement, work_areas(), spec.min_size.value_or(std::make_pair(1, 1)));
  log::debug("window " + spec.label + ": restored at " + std::to_string(fit.width) + "x" + std::to_string(fit.height) +
             (fit.maximized ? ", maximized" : ""));
  placements_[spec.label] = fit;
  WindowSpec s = spec;
  s.width = fit.width;
  s.height = fit.height;
  s.position = fit.position;
  s.maximized = fit.maximized;
  return s;
}

void App::remember_soon(Window& w) {
  if (!memory_ || exiting_ || remember_timers_.count(w.label())) return;
  struct Pending {
    App* app;
    std::string label;
  };
  auto* pending = new Pending{this, w.label()};
  remember_timers_[w.label()] = g_timeout_add_full(
      G_PRIORITY_DEFAULT, remember_after_ms,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        p->app->remember_timers_.erase(p->label);
        if (Window* w = p->app->window(p->label)) p->app->remember(*w);
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<Pending*>(data); });
}

// What the window looks like now, if it is shown; a maximized window keeps the
// size and place it had before, to come back to.
void App::remember(Window& w) {
  if (!memory_) return;
  auto spec = std::find_if(context_.windows.begin(), context_.windows.end(),
                           [&](const WindowSpec& s) { return s.label == w.label(); });
  if (spec == context_.windows.end() || !spec->remember) return;
  WindowPlacement& p = placements_[w.label()];
  if (w.is_visible() && !w.is_minimized() && !w.is_fullscreen()) {
    p.maximized = w.is_maximized();
    if (!p.maximized) {
      auto [width, height] = w.inner_size();
      if (width > 1 && height > 1) {
        p.width = width;
        p.height = height;
      }
      if (w.on_x11()) p.position = w.position();
    }
  }
  if (p.width <= 0 || p.height <= 0) return;
  memory_->keep(w.label(), p);
}

void App::window_destroyed(Window& w) {
  WindowEvent e{WindowEvent::Kind::destroyed};
  for (auto& h : window_handlers_) h(w, e);
  forget_page(w, /*view_remains=*/false);
  auto it = windows_.find(w.label());
  if (it == windows_.end()) return;
  // Freed after the destroy signal has finished with it.
  std::shared_ptr<Window> doomed(std::move(it->second));
  windows_.erase(it);
  post([doomed] {});
  if (windows_.empty()) exit(0);
}

void App::page_gone(Window& w) { forget_page(w, /*view_remains=*/true); }

void App::forget_page(Window& w, bool view_remains) {
  // Listeners, channels, resources and downloads belonged to the page that
  // went; work still running for it learns so through its flag. A web view
  // that stays (its process died) gives its next document a fresh flag.
  events_.drop_webview(w.id());
  outbox_.drop_webview(w.id());
  resources_.drop_webview(w.id());
  downloads_->page_gone(w.id());
  bridge_.forget_page(w.id());
  std::lock_guard lk(gone_lock_);
  auto f = gone_flags_.find(w.id());
  if (f == gone_flags_.end()) return;
  f->second->store(true);
  if (view_remains) f->second = std::make_shared<std::atomic<bool>>(false);
  else gone_flags_.erase(f);
}

}  // namespace shellkit
