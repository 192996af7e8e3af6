#include "platform/app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>

#include "platform/bridge_message.hpp"
#include "platform/builtin_commands.hpp"
#include "platform/command_guard.hpp"
#include "platform/fatal.hpp"
#include "platform/load_trace.hpp"
#include "platform/log.hpp"
#include "platform/phase_log.hpp"
#include "platform/page_scripts.hpp"
#include "platform/process.hpp"
#include "platform/sandbox.hpp"
#include "platform/web_data.hpp"
#include "platform/window_identity.hpp"

namespace shellkit {

namespace {

// Sends the answer of one call back to the web process that made it.
class MessageReply final : public Reply::Sink {
 public:
  MessageReply(App& app, WebKitUserMessage* message)
      : app_(app), message_(GObjectPtr<WebKitUserMessage>::ref(message)) {}

  void send(bool ok, nlohmann::json value) override {
    nlohmann::json body = ok ? nlohmann::json{{"ok", true}, {"value", std::move(value)}}
                             : nlohmann::json{{"ok", false}, {"error", std::move(value)}};
    deliver(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  void send_serialized(std::string value_text) override {
    deliver("{\"ok\":true,\"value\":" + value_text + "}");
  }

 private:
  void deliver(std::string text) {
    auto message = message_;
    auto deliver = [message, text = std::move(text)] {
      webkit_user_message_send_reply(message.get(),
                                     webkit_user_message_new("reply", g_variant_new_string(text.c_str())));
    };
    if (app_.on_main_thread()) deliver();
    else app_.post(std::move(deliver));
  }

  App& app_;
  GObjectPtr<WebKitUserMessage> message_;
};

// What the web process says about one call: the payload and the calling
// document's identity and state, as the engine knows them.
struct CallMessage {
  const char* payload = nullptr;
  guint64 frame_id = 0;
  guint64 document_id = 0;
  std::string document_origin;
  std::string frame_uri;
  bool main_frame = false;
  bool current = false;
  bool unloading = true;
};

Result<CallMessage> read_call_message(GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sttssbbb)"))) return fail("malformed command message");
  CallMessage m;
  const char* origin = nullptr;
  const char* uri = nullptr;
  gboolean main_frame = FALSE, current = FALSE, unloading = TRUE;
  g_variant_get(params, "(&stt&s&sbbb)", &m.payload, &m.frame_id, &m.document_id, &origin, &uri, &main_frame,
                &current, &unloading);
  m.document_origin = origin;
  m.frame_uri = uri;
  m.main_frame = main_frame;
  m.current = current;
  m.unloading = unloading;
  return m;
}

}  // namespace

bool valid_plugin_name(std::string_view name) {
  if (name.empty() || !(name[0] >= 'a' && name[0] <= 'z')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// ---------------------------------------------------------------- Builder

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::invoke_handler(BareCommandHandler h) {
  invoke_handler_ = std::move(h);
  return *this;
}
Builder& Builder::on_menu_event(MenuHandler h) {
  menu_handlers_.push_back(std::move(h));
  return *this;
}
Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler h) {
  window_handlers_.push_back(std::move(h));
  return *this;
}

Builder& Builder::on_new_window(NewWindowHandler h) {
  new_window_handler_ = std::move(h);
  return *this;
}
Builder& Builder::downloads(DownloadHooks hooks) {
  download_hooks_ = std::move(hooks);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context context) {
  std::unique_ptr<App> app(new App(std::move(*this), std::move(context)));
  // Plugins first: a later launch hands over and ends here, before the
  // toolkit and the web engine (and its network process) start.
  if (auto s = app->init_plugins(); !s) return s.error();
  log::phase("plugins-initialized");
  // The sandbox's probe (a short bubblewrap run) goes on while the toolkit starts.
  SandboxProbe sandbox = SandboxProbe::start();
  set_program_identity(app->info());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");
  log::phase("toolkit-initialized");
  set_program_class(app->info());
  if (app->context().default_icon) set_default_window_icon(*app->context().default_icon);
  app->setup_web_context(sandbox);
  log::phase("web-context-built");
  return app;
}

// ---------------------------------------------------------------- App

App::App(Builder&& b, Context&& context)
    : context_(std::move(context)),
      events_([this](const Channel& c, nlohmann::json m) { send(c, std::move(m)); }),
      plugins_(std::move(b.plugins_)),
      invoke_handler_(std::move(b.invoke_handler_)),
      menu_handlers_(std::move(b.menu_handlers_)),
      setup_(std::move(b.setup_)),
      window_handlers_(std::move(b.window_handlers_)),
      new_window_handler_(std::move(b.new_window_handler_)),
      downloads_(std::make_unique<Downloads>(*this, std::move(b.download_hooks_))) {
  register_builtin_commands();
}

App::~App() {
  windows_.clear();
  downloads_.reset();
  if (loop_) g_main_loop_unref(loop_);
}

void App::register_builtin_commands() {
  builtin_groups_ = builtin_command_groups();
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
  const std::string dir_name = context_.info.package_name.empty() ? "shellkit" : context_.info.package_name;
  std::string data_dir = std::string(g_get_user_data_dir()) + "/" + dir_name;
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + dir_name;
  // Cookies and web storage are the user's alone: private directories, and
  // what earlier runs wrote in them tightened (the engine's network process
  // creates files with the usual mask; the directories keep them private).
  make_private_tree(data_dir);
  make_private_tree(cache_dir);
  // The engine's network process, which writes cookies and web storage,
  // starts while the data manager and the cookie store are set up, and keeps
  // the file mode mask it started with: a private one, put back at once (the
  // mask is the process's; nothing else runs on the main thread meanwhile).
  mode_t previous_mask = umask(077);
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  web_context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager.get());
  std::string cookie_file = data_dir + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  umask(previous_mask);

  // The web-process extension lives beside the program: <prefix>/lib/<name>/web-extensions.
  std::vector<std::filesystem::path> sandbox_paths;
  if (auto exe = executable_path()) {
    auto ext_dir = exe->parent_path().parent_path() / "lib" / dir_name / "web-extensions";
    webkit_web_context_set_web_extensions_directory(web_context_.get(), ext_dir.c_str());
    sandbox_paths.push_back(ext_dir);
  }
  // An AppImage's files (mounted or extracted) stay readable inside the sandbox.
  if (const char* appdir = g_getenv("APPDIR"); appdir && *appdir) sandbox_paths.emplace_back(appdir);
  if (auto sandbox = enable_web_sandbox(web_context_.get(), sandbox_paths, sandbox_probe); !sandbox) {
    log::warning("web processes run without the sandbox: " + sandbox.message());
  }
  downloads_->attach(web_context_.get());

  std::string scheme(asset_scheme);
  webkit_web_context_register_uri_scheme(
      web_context_.get(), scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) {
        auto* app = static_cast<App*>(self);
        trace_asset_request(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        const Asset* asset = app->context_.assets.resolve(path ? path : "/");
        if (!asset) {
          GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
          webkit_uri_scheme_request_finish_error(request, e);
          g_error_free(e);
          return;
        }
        auto stream = GObjectPtr<GInputStream>::adopt(
            g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr));
        auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes.size())));
        webkit_uri_scheme_response_set_content_type(response.get(), std::string(asset->media_type).c_str());
        webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
        webkit_uri_scheme_request_finish_with_response(request, response.get());
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Only local pages may load local content: a remote page cannot frame it.
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());

  for (const auto& cert : context_.trusted_certificates) {
    GErrorSlot err;
    auto tls = GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_pem(cert.pem.c_str(), -1, err.out()));
    if (tls) webkit_web_context_allow_tls_certificate_for_host(web_context_.get(), tls.get(), cert.host.c_str());
    else log::warning("ignoring a trusted certificate that does not parse: " + err.message());
  }

  std::string page_script;
  page_script += scripts::core_js;
  page_script += "\n";
  page_script += scripts::drag_js;
  page_script += "\n";
  page_script += scripts::log_js;
  for (auto& p : plugins_) {
    if (!p->page_script().empty()) {
      page_script += "\n";
      page_script += p->page_script();
    }
  }
  if (!context_.extra_page_script.empty()) page_script += "\n" + context_.extra_page_script;
  page_script_.reset(webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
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

void App::exit(int status) {
  // Posting fails only once the loop has ended and the exit clean-up is under
  // way on the main thread: the application is leaving already.
  post([this, status] {
    if (exiting_) return;
    RunEvent request{RunEvent::Kind::exit_requested, status};
    if (run_handler_) run_handler_(*this, request);
    if (request.prevent_exit) return;
    exiting_ = true;
    exit_status_ = status;
    if (loop_) g_main_loop_quit(loop_);
  });
}

void App::restart() {
  restart_requested_ = true;
  exit(restart_status);
}

void App::finish_exit(int status) {
  queue_.close();
  if (restart_requested_) {
    // The new process starts before the exit hooks run, so that a plugin
    // holding something the new process needs (a bus name) can hand it over
    // directly instead of letting go of it first.
    std::vector<std::string> argv = process_args();
    const std::string program = restart_program(g_getenv("APPIMAGE"), executable_path());
    if (!program.empty()) {
      if (argv.empty()) argv.push_back(program);
      else argv[0] = program;
      if (auto pid = spawn_successor(argv)) successor_ = *pid;
      else log::error("failed to restart app: " + pid.message());
    }
    exit_status_ = 0;
  }
  cleanup();
  RunEvent done{RunEvent::Kind::exit, status};
  if (run_handler_) run_handler_(*this, done);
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

void App::send_serialized(const Channel& channel, const std::string& payload_text) {
  std::string text = "{\"cb\":" + std::to_string(channel.callback_id) + ",\"payload\":" + payload_text + "}";
  post([this, channel, text = std::move(text)] {
    for (auto& [label, w] : windows_) {
      if (w->id() != channel.webview_id) continue;
      webkit_web_view_send_message_to_page(
          w->webview(),
          webkit_user_message_new("callback", g_variant_new("(tts)", static_cast<guint64>(channel.frame_id),
                                                            static_cast<guint64>(channel.document_id), text.c_str())),
          nullptr, nullptr, nullptr);
      return;
    }
  });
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
  Window::Hooks hooks;
  hooks.close_requested = [this](Window& w) {
    WindowEvent e{WindowEvent::Kind::close_requested};
    for (auto& h : window_handlers_) h(w, e);
    return !e.prevent_close;
  };
  hooks.destroyed = [this](Window& w) { window_destroyed(w); };
  hooks.message = [this](Window& w, WebKitUserMessage* m) { on_message(w, m); };
  hooks.page_gone = [this](Window& w) { page_gone(w); };
  hooks.new_window = [this](Window& w, std::string_view url) {
    if (new_window_handler_) new_window_handler_(*this, NewWindowRequest{page_caller(w), std::string(url)});
  };
  // Each window's pages learn its label first, then get the shared scripts.
  auto scripts = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  std::string label_script =
      "Object.defineProperty(window, '__shell_label', {value: " + nlohmann::json(spec.label).dump() + "});";
  WebKitUserScript* label = webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(scripts.get(), label);
  webkit_user_script_unref(label);
  webkit_user_content_manager_add_script(scripts.get(), page_script_.get());
  auto window = std::make_unique<Window>(spec, web_context_.get(), scripts.get(), next_window_id_++, std::move(hooks),
                                         process_to_share());
  Window* raw = window.get();
  trace_page_loads(raw->webview(), spec.label);
  {
    std::lock_guard lk(gone_lock_);
    gone_flags_[raw->id()] = std::make_shared<std::atomic<bool>>(false);
  }
  windows_.emplace(spec.label, std::move(window));
  return raw;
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
  resources_.drop_webview(w.id());
  downloads_->page_gone(w.id());
  page_documents_.erase(w.id());
  std::lock_guard lk(gone_lock_);
  auto f = gone_flags_.find(w.id());
  if (f == gone_flags_.end()) return;
  f->second->store(true);
  if (view_remains) f->second = std::make_shared<std::atomic<bool>>(false);
  else gone_flags_.erase(f);
}

Caller App::page_caller(const Window& w) const {
  Caller caller;
  caller.window_label = caller.webview_label = w.label();
  caller.url = w.url();
  // Unknown until the web process has announced the page's document: then
  // the caller has no origin and matches no grant.
  if (auto d = page_documents_.find(w.id()); d != page_documents_.end()) {
    caller.origin = d->second.origin;
    caller.document_id = d->second.id;
  }
  caller.local = is_local_content(caller.url, caller.origin);
  caller.main_frame = true;
  caller.document_active = true;
  caller.webview_id = w.id();
  return caller;
}

void App::on_message(Window& w, WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, "invoke") == 0) {
    on_invoke(w, message);
  } else if (g_strcmp0(name, "document") == 0) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ttsb)"))) {
      guint64 frame = 0, document = 0;
      const char* origin = nullptr;
      gboolean main_frame = FALSE;
      g_variant_get(params, "(tt&sb)", &frame, &document, &origin, &main_frame);
      // The frame has a new current document: what earlier ones registered goes.
      events_.document_replaced(w.id(), frame, document);
      if (main_frame) page_documents_[w.id()] = PageDocument{document, origin ? origin : ""};
    }
  }
}

void App::on_invoke(Window& w, WebKitUserMessage* message) {
  auto reply = Reply(std::make_shared<MessageReply>(*this, message));
  auto call = read_call_message(webkit_user_message_get_parameters(message));
  if (!call) {
    reply.reject(call.message());
    return;
  }
  auto message_json = parse_command_message(call->payload);
  if (!message_json) {
    reply.reject(message_json.message());
    return;
  }

  Caller caller;
  caller.window_label = w.label();
  caller.webview_label = w.label();
  caller.url = std::move(call->frame_uri);
  caller.origin = std::move(call->document_origin);
  caller.local = is_local_content(caller.url, caller.origin);
  caller.main_frame = call->main_frame;
  caller.document_active = call->current && !call->unloading;
  caller.webview_id = w.id();
  caller.frame_id = call->frame_id;
  caller.document_id = call->document_id;

  auto inv = std::make_shared<Invocation>(Invocation{*this, std::move(message_json->identifier), {},
                                                     std::move(message_json->args), std::move(caller), {}, reply});
  std::string_view id = inv->identifier;

  // A function kept from an earlier document of the frame, or a document on
  // its way out, speaks for nobody.
  if (inv->caller.document_active) inv->access = context_.access ? context_.access(id, inv->caller) : AccessDecision{};
  if (!inv->access.allowed) {
    reply.reject("Command " + inv->identifier + " not allowed by ACL");
    return;
  }
  if (auto target = split_plugin_identifier(id)) {
    inv->command = std::string(target->command);
    dispatch(*inv, target->plugin);
    return;
  }
  inv->command = inv->identifier;
  run_guarded(inv->reply, inv->identifier, [this, &inv] {
    if (!invoke_handler_ || !invoke_handler_(*inv)) inv->reply.reject("Command " + inv->identifier + " not found");
  });
}

void App::dispatch(Invocation& inv, std::string_view plugin_name) {
  const CommandTable* table = nullptr;
  if (auto g = builtin_groups_.find(plugin_name); g != builtin_groups_.end()) table = &g->second;
  else if (Plugin* p = plugin(plugin_name)) table = &p->commands();
  if (!table) {
    inv.reply.reject("plugin " + std::string(plugin_name) + " not found");
    return;
  }
  auto it = table->find(inv.command);
  if (it == table->end()) {
    inv.reply.reject("Command " + inv.command + " not found");
    return;
  }
  const Command& command = it->second;
  if (command.threading == Threading::main) {
    run_guarded(inv.reply, inv.identifier, [&] { command.run(inv); });
    return;
  }
  auto shared = std::make_shared<Invocation>(std::move(inv));
  // Each plugin's (and built-in group's) commands are a work class of their own.
  workers_.spawn(plugin_name, [shared, command] {
    run_guarded(shared->reply, shared->identifier, [&] { command.run(*shared); });
  });
}

Result<Channel> Invocation::channel(std::string_view key) const {
  auto it = args.find(key);
  if (it == args.end()) {
    return fail("invalid args `" + std::string(key) + "` for command `" + command + "`: command " + command +
                " missing required key " + std::string(key));
  }
  if (!it->is_object() || !it->contains(channel_key) || !(*it)[channel_key].is_number_unsigned()) {
    return fail("invalid args `" + std::string(key) + "` for command `" + command + "`: expected a channel");
  }
  return callback_channel((*it)[channel_key].get<std::uint64_t>());
}

Channel Invocation::callback_channel(std::uint64_t callback_id) const {
  return Channel{caller.webview_id, caller.frame_id, callback_id, caller.document_id};
}

}  // namespace shellkit
