/*
 * Plays the desktop's notification service on a test bus and records the Notify calls it receives.
 * The constructor starts a thread that connects, exports the object, claims the service name and
 * runs a main loop; it returns once that has worked, or throws the reason it did not. D-Bus calls
 * are handled on that thread, while tests read the recorded calls from theirs, so the list is
 * guarded by one lock and a condition variable announces additions. The destructor stops the loop
 * and waits for the thread to clean up.
 */
#include "notifications/bus_fixture.hpp"

#include <stdexcept>

namespace ormi::testing {
namespace {

// GDBus checks incoming calls against this description and refuses undeclared methods or wrong
// argument types itself. The handlers below rely on that when they unpack parameters without
// checking them.
constexpr const char* interface_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* interface_name = "org.freedesktop.Notifications";


// A value as plain JSON: numbers, booleans and texts as themselves, variants
// as what they hold, dictionaries as objects and every other container
// (byte arrays included) as an array.
nlohmann::json plain(GVariant* v) {
  switch (g_variant_classify(v)) {
    case G_VARIANT_CLASS_BOOLEAN: return static_cast<bool>(g_variant_get_boolean(v));
    case G_VARIANT_CLASS_BYTE: return g_variant_get_byte(v);
    case G_VARIANT_CLASS_INT16: return g_variant_get_int16(v);
    case G_VARIANT_CLASS_UINT16: return g_variant_get_uint16(v);
    case G_VARIANT_CLASS_INT32: return g_variant_get_int32(v);
    case G_VARIANT_CLASS_UINT32: return g_variant_get_uint32(v);
    case G_VARIANT_CLASS_INT64: return g_variant_get_int64(v);
    case G_VARIANT_CLASS_UINT64: return g_variant_get_uint64(v);
    case G_VARIANT_CLASS_HANDLE: return g_variant_get_handle(v);
    case G_VARIANT_CLASS_DOUBLE: return g_variant_get_double(v);
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE: return g_variant_get_string(v, nullptr);
    case G_VARIANT_CLASS_VARIANT:
    case G_VARIANT_CLASS_MAYBE: {
      // A variant has one child, but a maybe that holds nothing has none and becomes JSON null.
      auto inner = shellkit::GVariantPtr::adopt(g_variant_n_children(v) ? g_variant_get_child_value(v, 0) : nullptr);
      return inner ? plain(inner.get()) : nlohmann::json(nullptr);
    }
    default: break;
  }
  // Decided by the type, not the contents, so an empty dictionary still becomes {} and not [].
  const bool dictionary = g_variant_type_is_subtype_of(g_variant_get_type(v), G_VARIANT_TYPE_DICTIONARY);
  nlohmann::json out = dictionary ? nlohmann::json::object() : nlohmann::json::array();
  for (gsize i = 0; i < g_variant_n_children(v); ++i) {
    auto child = shellkit::GVariantPtr::adopt(g_variant_get_child_value(v, i));
    if (!dictionary) {
      out.push_back(plain(child.get()));
      continue;
    }
    auto key = shellkit::GVariantPtr::adopt(g_variant_get_child_value(child.get(), 0));
    auto value = shellkit::GVariantPtr::adopt(g_variant_get_child_value(child.get(), 1));
    nlohmann::json k = plain(key.get());
    // JSON keys must be text, so another kind of key is written as its JSON form: the number 7
    // becomes "7".
    out[k.is_string() ? k.get<std::string>() : k.dump()] = plain(value.get());
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- NotificationServer

NotificationServer::NotificationServer(const std::string& bus_address, bool answer, CallObserver observer)
    : answer_(answer), observer_(std::move(observer)) {
  // The context and the loop must exist before the thread starts, because run uses both straight
  // away.
  context_.reset(g_main_context_new());
  loop_.reset(g_main_loop_new(context_.get(), FALSE));
  thread_ = std::thread([this, bus_address] { run(bus_address); });
  std::unique_lock lk(lock_);
  changed_.wait(lk, [this] { return ready_; });
  if (!failure_.empty()) {
    lk.unlock();
    // The destructor does not run when a constructor throws, and destroying a std::thread that is
    // still joinable ends the program, so the join has to happen here.
    thread_.join();
    throw std::runtime_error(failure_);
  }
}

NotificationServer::~NotificationServer() {
  // The quit is queued to run inside the loop. The constructor may return before g_main_loop_run
  // has begun, and a direct g_main_loop_quit at that point would be lost, leaving the join below
  // waiting forever.
  g_main_context_invoke(
      context_.get(),
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_.get());
  thread_.join();
}

void NotificationServer::run(const std::string& address) {
  // The object registered below gets its method calls on the context that is the thread default at
  // registration, so this must come first.
  g_main_context_push_thread_default(context_.get());
  // Sets the reason and ready_ under one lock, so the constructor cannot wake and find ready_
  // without the reason.
  auto fail = [this](std::string why) {
    std::lock_guard lk(lock_);
    failure_ = std::move(why);
    ready_ = true;
    changed_.notify_all();
  };
  shellkit::GErrorSlot error;
  connection_ = shellkit::GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  if (!connection_) {
    fail("server cannot connect: " + error.message());
    g_main_context_pop_thread_default(context_.get());
    return;
  }
  shellkit::GDBusNodeInfoPtr node(g_dbus_node_info_new_for_xml(interface_xml, nullptr));
  static const GDBusInterfaceVTable vtable = {&NotificationServer::on_method_call, nullptr, nullptr, {}};
  // The object is exported before the name is requested, so a client that sees the name appear
  // also finds the object behind it.
  guint registration = g_dbus_connection_register_object(connection_.get(), object_path,
                                                         node->interfaces[0], &vtable, this, nullptr, nullptr);
  shellkit::GErrorSlot name_error;
  auto owned = shellkit::GVariantPtr::adopt(g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", interface_name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, name_error.out()));
  // Stays 0 when the call fails, so the test for 1 below covers both an error and an answer that
  // does not grant the name.
  guint32 result = 0;
  if (owned) g_variant_get(owned.get(), "(u)", &result);
  if (registration == 0 || result != 1) {
    fail("server cannot own org.freedesktop.Notifications: " + name_error.message());
  } else {
    {
      std::lock_guard lk(lock_);
      ready_ = true;
    }
    changed_.notify_all();
    // Returns once the destructor's queued quit has run; the cleanup below then happens on this
    // same thread. A failed start skips the loop but goes through the same cleanup.
    g_main_loop_run(loop_.get());
  }
  if (registration) g_dbus_connection_unregister_object(connection_.get(), registration);
  // Calls that were held back are let go without an answer, before the connection they belong to
  // is closed.
  held_.clear();
  g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  connection_.reset();
  g_main_context_pop_thread_default(context_.get());
}

void NotificationServer::on_method_call(GDBusConnection* connection, const char*, const char*, const char*,
                                        const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                        gpointer self) {
  if (g_strcmp0(method, "Notify") == 0) {
    static_cast<NotificationServer*>(self)->notify(parameters, invocation);
  } else if (g_strcmp0(method, "CloseNotification") == 0) {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    // The signal goes out before the reply, and D-Bus keeps the order of messages from one
    // connection, so the caller gets them in that order. The id is not compared with the recorded
    // calls.
    g_dbus_connection_emit_signal(connection, nullptr, object_path, interface_name, "NotificationClosed",
                                  g_variant_new("(uu)", id, 3u), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const char* caps[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else {
    // With undeclared methods refused earlier, what reaches this branch is GetServerInformation.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "ormi-test-notifications", "ORMI tests", "1", "1.2"));
  }
}

void NotificationServer::notify(GVariant* parameters, GDBusMethodInvocation* invocation) {
  Call call;
  call.at = Clock::now();
  call.wall_at = std::chrono::system_clock::now();
  call.sender = g_dbus_method_invocation_get_sender(invocation);
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  GVariantIter* actions_out = nullptr;
  GVariantIter* hints_out = nullptr;
  // The & formats borrow texts from parameters, which is why they are copied into call below. The
  // two iterators are newly allocated and belong to this method, hence the owning pointers.
  g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &call.replaces_id, &icon, &summary, &body, &actions_out,
                &hints_out, &call.expire_timeout);
  shellkit::GVariantIterPtr actions(actions_out);
  shellkit::GVariantIterPtr hints(hints_out);
  call.app_name = app;
  call.app_icon = icon;
  call.summary = summary;
  call.body = body;
  const char* action = nullptr;
  while (g_variant_iter_next(actions.get(), "&s", &action)) call.actions.emplace_back(action);
  call.hint_values = nlohmann::json::object();
  const char* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(hints.get(), "{&sv}", &key, &value)) {
    // The iterator hands out a new reference to the value in each round, which has to be released;
    // the key is only borrowed.
    auto owned = shellkit::GVariantPtr::adopt(value);
    shellkit::GCharPtr text(g_variant_print(owned.get(), FALSE));
    // A hint is kept in two forms: a byte 1 is the text "0x01" in hints and the number 1 in
    // hint_values.
    call.hints[key] = text.get();
    call.hint_values[key] = plain(owned.get());
  }
  {
    std::lock_guard lk(lock_);
    // A replacement keeps the id it names and uses up no new one: replaces_id 5 gives id 5 and
    // leaves next_id_ as it was.
    call.id = call.replaces_id ? call.replaces_id : next_id_++;
    calls_.push_back(call);
  }
  changed_.notify_all();
  // The observer runs on the server's thread, before the answer is sent. The lock is already
  // released, so it may call count() or calls() without blocking itself.
  if (observer_) observer_(call);
  if (answer_) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
  } else {
    // GDBus gives the handler ownership of the invocation, which an answer would use up. Without
    // an answer it is kept here, so the sender goes on waiting. held_ needs no lock because this
    // thread alone touches it.
    held_.push_back(shellkit::GObjectPtr<GDBusMethodInvocation>::adopt(invocation));
  }
}

std::vector<NotificationServer::Call> NotificationServer::calls() const {
  std::lock_guard lk(lock_);
  return calls_;
}

std::vector<NotificationServer::Call> NotificationServer::calls_since(std::size_t first) const {
  std::lock_guard lk(lock_);
  // Starting at or past the end gives an empty list instead of a bad range: with five calls
  // recorded, 3 gives the last two and 5 gives none.
  if (first >= calls_.size()) return {};
  return std::vector<Call>(calls_.begin() + static_cast<std::ptrdiff_t>(first), calls_.end());
}

std::size_t NotificationServer::count() const {
  std::lock_guard lk(lock_);
  return calls_.size();
}

bool NotificationServer::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(lock_);
  // Calls recorded before the wait count towards n, so a caller after new ones has to add the
  // earlier count or clear() first.
  return changed_.wait_for(lk, timeout, [&] { return calls_.size() >= n; });
}

void NotificationServer::clear() {
  std::lock_guard lk(lock_);
  // next_id_ is left alone, so new notifications do not start over with old ids, while positions
  // for calls_since begin at 0 again.
  calls_.clear();
}

}  // namespace ormi::testing
