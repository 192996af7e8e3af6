#include "bridge/notification_delivery.hpp"

#include <limits>
#include <memory>
#include <string>

#include "platform/core/utf8.hpp"

namespace ormi::bridge {
namespace {

constexpr const char* server_name = "org.freedesktop.Notifications";
constexpr const char* server_path = "/org/freedesktop/Notifications";
constexpr const char* server_interface = "org.freedesktop.Notifications";

// D-Bus strings are UTF-8 without NUL; g_variant_new_string refuses anything
// else. Bytes that are not UTF-8 become U+FFFD; text stops at an embedded NUL.
std::string bus_string(std::string_view text) { return shellkit::utf8_with_replacement(text.substr(0, text.find('\0'))); }

shellkit::Result<shellkit::GObjectPtr<GDBusConnection>> open_session_connection() {
  shellkit::GErrorSlot address_error;
  // The address is looked up and connected to by hand because g_bus_get_sync would return GLib's
  // process-wide connection, which must not be closed here.
  shellkit::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, address_error.out()));
  if (!address) return shellkit::fail("no session bus: " + address_error.message());
  shellkit::GErrorSlot error;
  auto connection = shellkit::GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  if (!connection) return shellkit::fail("cannot connect to the session bus: " + error.message());
  // A private connection: closing it is ours to do, and losing the bus must not
  // end the process.
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

// Closes a connection that served a single notification when the send ends.
class CloseAfterUse {
 public:
  // A null connection makes the destructor do nothing, which is how send() leaves a shared
  // connection open.
  explicit CloseAfterUse(GDBusConnection* c) : connection_(c) {}
  CloseAfterUse(const CloseAfterUse&) = delete;
  CloseAfterUse& operator=(const CloseAfterUse&) = delete;
  ~CloseAfterUse() {
    if (connection_) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  }

 private:
  GDBusConnection* connection_;
};

int timeout_ms(std::chrono::milliseconds timeout) {
  // GDBus reads -1 as "use the default timeout", so zero and negative values become 1 ms instead.
  // 25000 passes unchanged, and larger counts than an int holds are clamped rather than wrapped
  // into a negative number.
  if (timeout.count() <= 0) return 1;
  if (timeout.count() > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(timeout.count());
}

}  // namespace

shellkit::GVariantPtr notify_parameters(const DesktopNotification& n, std::string_view app_name) {
  auto app = bus_string(app_name);
  auto icon = bus_string(n.icon ? std::string_view(*n.icon) : app_name);
  auto summary = bus_string(n.summary);
  auto body = bus_string(n.body);

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE_STRING_ARRAY);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  if (n.sound) {
    auto sound = bus_string(*n.sound);
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(sound.c_str()));
  }
  return shellkit::GVariantPtr::ref(g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, icon.c_str(), summary.c_str(),
                                                  body.c_str(), &actions, &hints, -1));
}

NotificationSender::NotificationSender(std::string app_name, Options options)
    : app_name_(std::move(app_name)), options_(options) {}

NotificationSender::~NotificationSender() {
  // Closes asynchronously, so destruction does not wait for the bus; GIO holds its own reference
  // until the close is done.
  if (shared_) g_dbus_connection_close(shared_.get(), nullptr, nullptr, nullptr);
}

shellkit::Result<shellkit::GObjectPtr<GDBusConnection>> NotificationSender::connection() {
  if (options_.connections == Connections::per_notification) return open_session_connection();
  std::lock_guard lk(lock_);
  if (shared_ && g_dbus_connection_is_closed(shared_.get())) shared_.reset();
  if (!shared_) {
    auto opened = TRY(open_session_connection());
    shared_ = std::move(opened);
  }
  return shared_;
}

void NotificationSender::forget(GDBusConnection* failed) {
  std::lock_guard lk(lock_);
  // Another thread may already have replaced the failed connection, so only a matching pointer is
  // dropped. With per-notification connections shared_ is null and nothing matches.
  if (shared_.get() == failed) shared_.reset();
}

shellkit::Result<std::uint32_t> NotificationSender::send(const DesktopNotification& n) {
  auto connection = TRY(this->connection());
  GDBusConnection* c = connection.get();
  CloseAfterUse closer(options_.connections == Connections::per_notification ? c : nullptr);

  auto parameters = notify_parameters(n, app_name_);
  shellkit::GErrorSlot error;
  auto reply = shellkit::GVariantPtr::adopt(g_dbus_connection_call_sync(
      c, server_name, server_path, server_interface, "Notify", parameters.get(), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms(options_.call_timeout), nullptr, error.out()));
  if (!reply) {
    if (g_dbus_connection_is_closed(c)) forget(c);
    return shellkit::fail("Notify failed: " + error.message());
  }
  guint32 id = 0;
  g_variant_get(reply.get(), "(u)", &id);
  return static_cast<std::uint32_t>(id);
}

void NotificationSender::post(const DesktopNotification& n, Done done) {
  auto connection = this->connection();
  if (!connection) {
    if (done) done(connection.error());
    return;
  }
  // The GIO callback is a plain function pointer and cannot capture, so its state travels through
  // the user data pointer in this heap object.
  struct Pending {
    Done done;
    bool own_connection;
  };
  GDBusConnection* c = connection->get();
  const bool own = options_.connections == Connections::per_notification;
  auto parameters = notify_parameters(n, app_name_);
  // The call keeps the connection alive until it has finished; a connection of
  // its own is closed then.
  g_dbus_connection_call(
      c, server_name, server_path, server_interface, "Notify", parameters.get(), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms(options_.call_timeout), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back ownership of the object allocated for the call, so it is freed on each return
        // path below.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        auto* conn = G_DBUS_CONNECTION(source);
        shellkit::GErrorSlot error;
        auto reply = shellkit::GVariantPtr::adopt(g_dbus_connection_call_finish(conn, result, error.out()));
        // The reply has already been collected, so closing cannot lose it. This comes before the
        // check for an empty callback, since the connection must be closed even when nobody wants
        // the outcome.
        if (pending->own_connection) g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
        if (!pending->done) return;
        if (!reply) return pending->done(shellkit::fail("Notify failed: " + error.message()));
        guint32 id = 0;
        g_variant_get(reply.get(), "(u)", &id);
        pending->done(static_cast<std::uint32_t>(id));
      },
      new Pending{std::move(done), own});
}

}  // namespace ormi::bridge
