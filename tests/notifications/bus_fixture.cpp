#include "notifications/bus_fixture.hpp"

#include <stdexcept>

namespace ormi::testing {
namespace {

constexpr const char* interface_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)";

using NodeInfoPtr = shellkit::UniqueHandle<GDBusNodeInfo, g_dbus_node_info_unref>;
using IterPtr = shellkit::UniqueHandle<GVariantIter, g_variant_iter_free>;

}  // namespace

// ---------------------------------------------------------------- NotificationServer

NotificationServer::NotificationServer(const std::string& bus_address, bool answer) : answer_(answer) {
  context_.reset(g_main_context_new());
  loop_.reset(g_main_loop_new(context_.get(), FALSE));
  thread_ = std::thread([this, bus_address] { run(bus_address); });
  std::unique_lock lk(lock_);
  changed_.wait(lk, [this] { return ready_; });
  if (!failure_.empty()) {
    lk.unlock();
    thread_.join();
    throw std::runtime_error(failure_);
  }
}

NotificationServer::~NotificationServer() {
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
  g_main_context_push_thread_default(context_.get());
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
  NodeInfoPtr node(g_dbus_node_info_new_for_xml(interface_xml, nullptr));
  static const GDBusInterfaceVTable vtable = {&NotificationServer::on_method_call, nullptr, nullptr, {}};
  guint registration = g_dbus_connection_register_object(connection_.get(), "/org/freedesktop/Notifications",
                                                         node->interfaces[0], &vtable, this, nullptr, nullptr);
  shellkit::GErrorSlot name_error;
  auto owned = shellkit::GVariantPtr::adopt(g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, name_error.out()));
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
    g_main_loop_run(loop_.get());
  }
  if (registration) g_dbus_connection_unregister_object(connection_.get(), registration);
  held_.clear();
  g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  connection_.reset();
  g_main_context_pop_thread_default(context_.get());
}

void NotificationServer::on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  auto* server = static_cast<NotificationServer*>(self);
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    const char* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    return;
  }
  Call call;
  call.at = Clock::now();
  call.wall_at = std::chrono::system_clock::now();
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  GVariantIter* actions_out = nullptr;
  GVariantIter* hints_out = nullptr;
  g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &call.replaces_id, &icon, &summary, &body, &actions_out,
                &hints_out, &call.expire_timeout);
  IterPtr actions(actions_out);
  IterPtr hints(hints_out);
  call.app_name = app;
  call.app_icon = icon;
  call.summary = summary;
  call.body = body;
  const char* action = nullptr;
  while (g_variant_iter_next(actions.get(), "&s", &action)) call.actions.emplace_back(action);
  const char* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(hints.get(), "{&sv}", &key, &value)) {
    auto owned = shellkit::GVariantPtr::adopt(value);
    shellkit::GCharPtr text(g_variant_print(owned.get(), FALSE));
    call.hints[key] = text.get();
  }

  std::uint32_t id = 0;
  {
    std::lock_guard lk(server->lock_);
    id = server->next_id_++;
    server->calls_.push_back(std::move(call));
  }
  server->changed_.notify_all();
  if (server->answer_) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else {
    server->held_.push_back(shellkit::GObjectPtr<GDBusMethodInvocation>::adopt(invocation));
  }
}

std::vector<NotificationServer::Call> NotificationServer::calls() const {
  std::lock_guard lk(lock_);
  return calls_;
}

std::vector<NotificationServer::Call> NotificationServer::calls_since(std::size_t first) const {
  std::lock_guard lk(lock_);
  if (first >= calls_.size()) return {};
  return std::vector<Call>(calls_.begin() + static_cast<std::ptrdiff_t>(first), calls_.end());
}

std::size_t NotificationServer::count() const {
  std::lock_guard lk(lock_);
  return calls_.size();
}

bool NotificationServer::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(lock_);
  return changed_.wait_for(lk, timeout, [&] { return calls_.size() >= n; });
}

void NotificationServer::clear() {
  std::lock_guard lk(lock_);
  calls_.clear();
}

}  // namespace ormi::testing
