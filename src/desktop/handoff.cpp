#include "desktop/handoff.hpp"

#include <gio/gio.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/gobject.hpp"
#include "platform/core/log.hpp"
#include "platform/core/process_info.hpp"
#include "platform/core/startup_notice.hpp"
#include "platform/core/utf8.hpp"

namespace ormi::desktop {

namespace {

constexpr const char* bus_service = "org.freedesktop.DBus";
constexpr const char* bus_path = "/org/freedesktop/DBus";
// The flag and reply values are those the D-Bus specification defines for RequestName.
constexpr guint32 name_flag_do_not_queue = 4;
constexpr guint32 name_flags_queue = 0;  // neither replace nor be replaced: wait in the queue
constexpr guint32 reply_primary_owner = 1;
constexpr guint32 reply_in_queue = 2;
constexpr guint32 reply_exists = 3;
constexpr guint32 reply_already_owner = 4;

// Beside the handoff, the standard application interface's Activate, by
// which a later launch hands over its launcher's activation token just
// before its ExecuteCallback.
constexpr std::string_view introspection_xml =
    "<node>"
    "<interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'>"
    "<arg name='argv' type='as' direction='in'/>"
    "<arg name='cwd' type='s' direction='in'/>"
    "</method>"
    "</interface>"
    "<interface name='org.freedesktop.Application'>"
    "<method name='Activate'>"
    "<arg name='platform_data' type='a{sv}' direction='in'/>"
    "</method>"
    "</interface>"
    "</node>";
constexpr const char* application_interface = "org.freedesktop.Application";
// Tokens waiting for their sender's ExecuteCallback.
constexpr std::size_t max_pending_tokens = 64;


bool valid_utf8(std::string_view s) { return shellkit::is_valid_utf8(s); }

// Opens a private connection instead of GLib's shared one, so the server can close its own without
// affecting other users of the bus. `error` is written only when the result is null.
shellkit::GObjectPtr<GDBusConnection> connect_bus(const std::string& address, std::string& error) {
  shellkit::GErrorSlot err;
  auto conn = shellkit::GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, err.out()));
  if (!conn) error = err.message();
  return conn;
}

}  // namespace

// ---------------------------------------------------------------- naming

std::string bus_name_for(std::string_view identifier) { return std::string(identifier) + ".SingleInstance"; }

// Object paths allow neither dots nor hyphens inside an element:
// "org.example.my-app.SingleInstance" becomes "/org/example/my_app/SingleInstance". Server and
// client must derive the path the same way, or the call misses the object. An empty name gives
// "/".
std::string object_path_for(std::string_view bus_name) {
  std::string path(bus_name);
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  for (char& c : path) {
    if (c == '-') c = '_';
  }
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  return path;
}

// The environment variable wins, and an empty one counts as unset. Otherwise the address is built
// from the runtime directory, but only if "bus" there really is a socket; nullopt means there is
// no bus to try.
std::optional<std::string> session_bus_address() {
  const char* env = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (env && *env) return std::string(env);
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  // Characters outside the set that D-Bus addresses allow, such as a space or a comma in the path,
  // must be percent-escaped or the address would be misread.
  shellkit::GCharPtr escaped(g_dbus_address_escape_value(socket.c_str()));
  return "unix:path=" + std::string(escaped.get());
}

std::string launch_activation_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = g_getenv(name);
    if (value && shellkit::valid_startup_id(value)) return value;
  }
  return {};
}

std::vector<std::string> handoff_args(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (const auto& a : raw) out.push_back(shellkit::utf8_with_replacement(a));
  return out;
}

// Returns an empty string if the directory is gone or its path is not UTF-8. Unlike an argument, a
// path is not repaired, because the altered text would name a different directory.
std::string handoff_cwd() {
  // getcwd fails with ENOENT once the directory has been removed.
  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  // With a null buffer and size 0, glibc allocates the result with malloc, hence the deleter that
  // calls free.
  std::unique_ptr<char, Free> dir(getcwd(nullptr, 0));
  if (!dir) return {};
  std::string_view text(dir.get());
  return valid_utf8(text) ? std::string(text) : std::string();
}

// ---------------------------------------------------------------- server

struct HandoffServer::Impl {
  std::string address;
  std::string bus_name;
  std::string object_path;
  Handler handler;
  Claim claim_mode = Claim::now;
  bool acquired = false;  // NameAcquired seen (queued claims)

  shellkit::GMainContextPtr context{g_main_context_new()};
  shellkit::GMainLoopPtr loop{g_main_loop_new(context.get(), FALSE)};
  shellkit::GDBusNodeInfoPtr node;
  // Opened and closed by the server's thread; calls on it are thread-safe while it is open.
  shellkit::GObjectPtr<GDBusConnection> connection;
  guint registration = 0;
  guint activation_registration = 0;
  // sender -> the activation token its Activate brought (server thread only)
  std::deque<std::pair<std::string, std::string>> pending_tokens;
  std::promise<Outcome> started;
  std::thread thread;

  void run();
  Outcome claim();
  bool serve_object();
  Outcome request_name();
  Outcome wait_in_queue();
  void close();
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                             const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                             gpointer self);
  void serve(GVariant* params, GDBusMethodInvocation* invocation);
  void activate(GVariant* params, GDBusMethodInvocation* invocation);
  std::string take_token(const char* sender);
};

// Each step needs the one before it: connection, served object, then name. Nothing is undone here
// on failure; run() calls close() for any outcome but `first`.
HandoffServer::Outcome HandoffServer::Impl::claim() {
  std::string error;
  connection = connect_bus(address, error);
  if (!connection) {
    shellkit::log::debug("single-instance: no session bus: " + error);
    return Outcome::unavailable;
  }
  if (!serve_object()) return Outcome::unavailable;
  guint subscription = 0;
  if (claim_mode == Claim::after_predecessor) {
    // Subscribed before asking, so the signal cannot be missed. It is
    // delivered in this thread's context; `this` outlives the subscription.
    subscription = g_dbus_connection_signal_subscribe(
        connection.get(), bus_service, bus_service, "NameAcquired", bus_path, bus_name.c_str(),
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
          static_cast<Impl*>(self)->acquired = true;
        },
        this, nullptr);
  }
  // Ends the subscription on return, before run() can close the connection. The return value is
  // computed before this destructor runs, so the subscription still covers the wait in the queue.
  struct Unsubscribe {
    GDBusConnection* c;
    guint id;
    ~Unsubscribe() {
      if (id != 0) g_dbus_connection_signal_unsubscribe(c, id);
    }
  } unsubscribe{connection.get(), subscription};
  return request_name();
}

// The object is served before the name is asked for, so that whoever sees
// the name owned can call it at once. Calls are delivered in this thread's
// default context.
bool HandoffServer::Impl::serve_object() {
  shellkit::GErrorSlot err;
  node.reset(g_dbus_node_info_new_for_xml(introspection_xml.data(), err.out()));
  GDBusInterfaceInfo* iface =
      node ? g_dbus_node_info_lookup_interface(node.get(), std::string(handoff_interface).c_str()) : nullptr;
  if (!iface) {
    shellkit::log::error("single-instance: bad introspection data: " + err.message());
    return false;
  }
  static const GDBusInterfaceVTable vtable = {&Impl::on_method_call, nullptr, nullptr, {}};
  registration = g_dbus_connection_register_object(connection.get(), object_path.c_str(), iface, &vtable, this,
                                                   nullptr, err.out());
  if (registration == 0) {
    shellkit::log::debug("single-instance: cannot serve " + object_path + ": " + err.message());
    return false;
  }
  GDBusInterfaceInfo* application = g_dbus_node_info_lookup_interface(node.get(), application_interface);
  activation_registration = application ? g_dbus_connection_register_object(connection.get(), object_path.c_str(),
                                                                            application, &vtable, this, nullptr,
                                                                            nullptr)
                                        : 0;
  return true;
}

// Asks the bus for the name: at once or not at all, or (after a restart) in
// the queue behind the process this one replaces.
HandoffServer::Outcome HandoffServer::Impl::request_name() {
  // If another process owns the name, the first flag makes the bus answer reply_exists, which
  // becomes `taken`. With flags 0 the same situation answers reply_in_queue and leads to
  // wait_in_queue().
  const guint32 flags = claim_mode == Claim::now ? name_flag_do_not_queue : name_flags_queue;
  shellkit::GErrorSlot call_err;
  auto reply = shellkit::GVariantPtr::adopt(g_dbus_connection_call_sync(
      connection.get(), bus_service, bus_path, bus_service, "RequestName",
      g_variant_new("(su)", bus_name.c_str(), flags), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, handoff_timeout_ms, nullptr, call_err.out()));
  if (!reply) {
    shellkit::log::debug("single-instance: RequestName failed: " + call_err.message());
    return Outcome::unavailable;
  }
  guint32 code = 0;
  g_variant_get(reply.get(), "(u)", &code);
  if (code == reply_primary_owner || code == reply_already_owner) return Outcome::first;
  if (code == reply_exists) return Outcome::taken;
  if (code == reply_in_queue && claim_mode == Claim::after_predecessor) return wait_in_queue();
  shellkit::log::debug("single-instance: RequestName answered " + std::to_string(code));
  return Outcome::unavailable;
}

HandoffServer::Outcome HandoffServer::Impl::wait_in_queue() {
  // The process this one replaces still owns the name and gives it up once it
  // sees us queued; the bus then makes us the owner. Calls that reach our
  // object meanwhile are served as usual.
  bool timed_out = false;
  shellkit::GSourcePtr timer(g_timeout_source_new(queued_wait_ms));
  g_source_set_callback(
      timer.get(),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(timer.get(), context.get());
  while (!acquired && !timed_out) g_main_context_iteration(context.get(), TRUE);
  g_source_destroy(timer.get());
  if (acquired) return Outcome::first;
  shellkit::log::debug("single-instance: the name was not handed over in time");
  return Outcome::unavailable;  // closing the connection leaves the queue
}

void HandoffServer::Impl::close() {
  if (!connection) return;
  if (registration != 0) g_dbus_connection_unregister_object(connection.get(), registration);
  if (activation_registration != 0) g_dbus_connection_unregister_object(connection.get(), activation_registration);
  registration = activation_registration = 0;
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  connection.reset();
}

// The thread's body. The context becomes the thread default before claim(), because GDBus delivers
// method calls and signals to the context that was the default when they were registered.
void HandoffServer::Impl::run() {
  pthread_setname_np(pthread_self(), "single-instance");
  g_main_context_push_thread_default(context.get());
  Outcome outcome = claim();
  if (outcome != Outcome::first) {
    // Closed before the outcome is published, so that by the time start() learns of the failure
    // the connection is already gone.
    close();
    g_main_context_pop_thread_default(context.get());
    started.set_value(outcome);
    return;
  }
  // `connection` is set before the promise is fulfilled, so the thread that start() returns to can
  // read it in release_name() and hand_over(). Calls that arrive before the loop runs wait in the
  // context.
  started.set_value(outcome);
  g_main_loop_run(loop.get());
  close();
  // Sources that the closing connection left in the context run here, so that
  // nothing refers to it afterwards.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(context.get());
}

void HandoffServer::Impl::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                                         const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                                         gpointer self) {
  // The library has matched the member and the signature against the
  // introspection data already; anything else was answered for us.
  if (g_strcmp0(iface, application_interface) == 0) {
    if (g_strcmp0(method, "Activate") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(a{sv})"))) {
      static_cast<Impl*>(self)->activate(params, invocation);
    } else {
      g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                    "only Activate(a{sv}) is served");
    }
    return;
  }
  if (g_strcmp0(method, handoff_method.data()) != 0 || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ass)"))) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "expected ExecuteCallback(as argv, s cwd)");
    return;
  }
  try {
    static_cast<Impl*>(self)->serve(params, invocation);
  } catch (const std::exception& e) {
    shellkit::log::error(std::string("single-instance: handoff failed: ") + e.what());
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "handoff failed");
  } catch (...) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "handoff failed");
  }
}

void HandoffServer::Impl::serve(GVariant* params, GDBusMethodInvocation* invocation) {
  auto argv_value = shellkit::GVariantPtr::adopt(g_variant_get_child_value(params, 0));
  const gsize count = g_variant_n_children(argv_value.get());
  const char* cwd = nullptr;
  g_variant_get_child(params, 1, "&s", &cwd);
  std::size_t total = std::char_traits<char>::length(cwd);
  bool too_large = count > max_handoff_args;
  std::vector<std::string> argv;
  if (!too_large) {
    argv.reserve(count);
    for (gsize i = 0; i < count && !too_large; ++i) {
      gsize length = 0;
      auto item = shellkit::GVariantPtr::adopt(g_variant_get_child_value(argv_value.get(), i));
      const char* text = g_variant_get_string(item.get(), &length);
      total += length;
      too_large = total > max_handoff_bytes;
      if (!too_large) argv.emplace_back(text, length);
    }
  }
  if (too_large) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                                                  "the argument vector is too large");
    return;
  }
  // An exception from here on is answered by the caller above.
  handler(argv, cwd, take_token(g_dbus_method_invocation_get_sender(invocation)));
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Keeps the sender's activation token for its ExecuteCallback: the
// "activation-token" of the platform data, else its "desktop-startup-id".
void HandoffServer::Impl::activate(GVariant* params, GDBusMethodInvocation* invocation) {
  auto data = shellkit::GVariantPtr::adopt(g_variant_get_child_value(params, 0));
  std::string token;
  for (const char* key : {"desktop-startup-id", "activation-token"}) {
    const char* value = nullptr;
    if (g_variant_lookup(data.get(), key, "&s", &value) && shellkit::valid_startup_id(value)) token = value;
  }
  const char* sender = g_dbus_method_invocation_get_sender(invocation);
  if (!token.empty() && sender) {
    take_token(sender);
    if (pending_tokens.size() >= max_pending_tokens) pending_tokens.pop_front();
    pending_tokens.emplace_back(sender, std::move(token));
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

std::string HandoffServer::Impl::take_token(const char* sender) {
  if (!sender) return {};
  for (auto it = pending_tokens.begin(); it != pending_tokens.end(); ++it) {
    if (it->first != sender) continue;
    std::string token = std::move(it->second);
    pending_tokens.erase(it);
    return token;
  }
  return {};
}

// Blocks until the thread reports its outcome, which for a queued claim includes the wait for the
// name. The server pointer is set only with `first`. A unique name such as ":1.42" is refused up
// front, as the bus assigns those itself.
HandoffServer::Started HandoffServer::start(const std::string& address, const std::string& bus_name,
                                            const std::string& object_path, Handler handler, Claim claim) {
  if (!g_dbus_is_name(bus_name.c_str()) || g_dbus_is_unique_name(bus_name.c_str()) ||
      !g_variant_is_object_path(object_path.c_str())) {
    return {Outcome::unavailable, nullptr};
  }
  auto impl = std::make_unique<Impl>();
  impl->address = address;
  impl->bus_name = bus_name;
  impl->object_path = object_path;
  impl->handler = std::move(handler);
  impl->claim_mode = claim;
  auto outcome = impl->started.get_future();
  try {
    // The thread keeps a raw pointer to the Impl. It stays valid when the unique_ptr moves into
    // the HandoffServer, because the object itself does not move.
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    shellkit::log::debug(std::string("single-instance: no thread for the bus: ") + e.what());
    return {Outcome::unavailable, nullptr};
  }
  Outcome result = outcome.get();
  if (result != Outcome::first) {
    // run() returns soon after reporting a failure. The join is required, since destroying a
    // joinable std::thread terminates the program.
    impl->thread.join();
    return {result, nullptr};
  }
  return {Outcome::first, std::unique_ptr<HandoffServer>(new HandoffServer(std::move(impl)))};
}

HandoffServer::HandoffServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HandoffServer::~HandoffServer() {
  if (!impl_ || !impl_->thread.joinable()) return;
  // Quitting from inside the loop: a quit that came before g_main_loop_run
  // would be forgotten, a source in its context is not.
  shellkit::GSourcePtr quit(g_idle_source_new());
  g_source_set_callback(
      quit.get(),
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop.get(), nullptr);
  g_source_attach(quit.get(), impl_->context.get());
  quit.reset();
  impl_->thread.join();
}

// Gives up the name but leaves the object served and the connection open. The call blocks for up
// to handoff_timeout_ms, and a failure is ignored.
void HandoffServer::release_name() {
  // The connection stays open until the thread ends; calls are thread-safe.
  GDBusConnection* conn = impl_ ? impl_->connection.get() : nullptr;
  if (!conn) return;
  auto reply = shellkit::GVariantPtr::adopt(g_dbus_connection_call_sync(
      conn, bus_service, bus_path, bus_service, "ReleaseName", g_variant_new("(s)", impl_->bus_name.c_str()),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, handoff_timeout_ms, nullptr, nullptr));
  (void)reply;
}

// Polls the name's queue about every 10 ms until a connection shows up whose process passes
// descends_from() for `successor`, or until handover_wait_ms has passed.
void HandoffServer::hand_over(long successor) {
  GDBusConnection* conn = impl_ ? impl_->connection.get() : nullptr;
  if (!conn) return;
  const std::string self = g_dbus_connection_get_unique_name(conn);
  auto queued_successor = [&] {
    auto queued = shellkit::GVariantPtr::adopt(g_dbus_connection_call_sync(
        conn, bus_service, bus_path, bus_service, "ListQueuedOwners", g_variant_new("(s)", impl_->bus_name.c_str()),
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, handoff_timeout_ms, nullptr, nullptr));
    if (!queued) return false;
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    bool found = false;
    // "as" allocates the iterator, which is freed below; the names read with "&s" are borrowed
    // from `queued`.
    g_variant_get(queued.get(), "(as)", &names);
    while (!found && g_variant_iter_next(names, "&s", &name)) {
      // The list can contain the current owner too, which is this connection.
      if (self == name) continue;
      auto pid = shellkit::GVariantPtr::adopt(g_dbus_connection_call_sync(
          conn, bus_service, bus_path, bus_service, "GetConnectionUnixProcessID", g_variant_new("(s)", name),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, handoff_timeout_ms, nullptr, nullptr));
      guint32 id = 0;
      if (pid) g_variant_get(pid.get(), "(u)", &id);
      // The id stays 0 if the lookup failed, for instance because that connection has just left
      // the bus; such an entry is passed over.
      found = id != 0 && shellkit::descends_from(static_cast<long>(id), successor);
    }
    g_variant_iter_free(names);
    return found;
  };
  // The new process queues once it has started far enough to reach the bus.
  const gint64 deadline = g_get_monotonic_time() + gint64{handover_wait_ms} * 1000;
  while (!queued_successor() && g_get_monotonic_time() < deadline) g_usleep(10 * 1000);
  // Runs whether the successor was found or the wait ran out. Releasing only once it is queued
  // lets the bus pass the name straight on, with no gap in which another launch could claim it.
  release_name();
}

// ---------------------------------------------------------------- client

namespace {

// Hands the launcher's activation token over first, on the same connection,
// so that it arrives before the ExecuteCallback it belongs to. A first
// instance that does not serve Activate answers with an error: it presents
// its window without the token. Returns whether the token was taken.
bool send_activation_token(GDBusConnection* conn, const std::string& bus_name, const std::string& object_path,
                           const std::string& token, int timeout_ms) {
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&data, "{sv}", "activation-token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(token.c_str()));
  auto reply = shellkit::GVariantPtr::adopt(g_dbus_connection_call_sync(
      conn, bus_name.c_str(), object_path.c_str(), application_interface, "Activate", g_variant_new("(a{sv})", &data),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, nullptr));
  return static_cast<bool>(reply);
}

// The launch is over once its arguments are handed over; the first
// instance's present with the token completes its startup notification.
// Where that will not happen (the call failed or was not answered in time,
// or the first instance did not take the token), the launch completes its
// own, so that the launcher does not spin.
shellkit::Status execute_callback(GDBusConnection* conn, const std::string& bus_name, const std::string& object_path,
                                  const std::vector<std::string>& argv, const std::string& cwd, int timeout_ms) {
  const std::string token = launch_activation_token();
  const bool token_taken = !token.empty() && send_activation_token(conn, bus_name, object_path, token, timeout_ms);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& a : handoff_args(argv)) g_variant_builder_add(&args, "s", a.c_str());
  const std::string dir = valid_utf8(cwd) ? cwd : std::string();
  GVariant* params = g_variant_new("(ass)", &args, dir.c_str());
  shellkit::GErrorSlot err;
  auto reply = shellkit::GVariantPtr::adopt(g_dbus_connection_call_sync(
      conn, bus_name.c_str(), object_path.c_str(), std::string(handoff_interface).c_str(),
      std::string(handoff_method).c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr,
      err.out()));
  if (!reply || !token_taken) shellkit::complete_own_startup();
  if (!reply) return shellkit::fail("the first instance did not take the handoff: " + err.message());
  return {};
}

}  // namespace

shellkit::Status call_first_instance(const std::string& address, const std::string& bus_name,
                                     const std::string& object_path, const std::vector<std::string>& argv,
                                     const std::string& cwd, int timeout_ms) {
  std::string error;
  auto conn = connect_bus(address, error);
  if (!conn) {
    shellkit::complete_own_startup();
    return shellkit::fail("cannot connect to the session bus: " + error);
  }
  return execute_callback(conn.get(), bus_name, object_path, argv, cwd, timeout_ms);
}

// True means that the name had an owner, not that the handoff succeeded: the result of the call is
// dropped. Without a bus address or a connection the answer is false.
bool hand_over_if_running(std::string_view identifier, const std::vector<std::string>& argv, const std::string& cwd) {
  auto address = session_bus_address();
  if (!address) return false;
  std::string error;
  auto conn = connect_bus(*address, error);
  if (!conn) return false;
  const std::string bus_name = bus_name_for(identifier);
  auto owned = shellkit::GVariantPtr::adopt(g_dbus_connection_call_sync(
      conn.get(), bus_service, bus_path, "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, handoff_timeout_ms,
      nullptr, nullptr));
  gboolean has_owner = FALSE;
  // A failed query leaves `has_owner` FALSE and so counts as no running instance.
  if (owned) g_variant_get(owned.get(), "(b)", &has_owner);
  if (!has_owner) return false;
  (void)execute_callback(conn.get(), bus_name, object_path_for(bus_name), argv, cwd, handoff_timeout_ms);
  return true;
}

}  // namespace ormi::desktop
