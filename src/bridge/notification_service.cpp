#include "bridge/notification_service.hpp"

#include <filesystem>
#include <vector>

#include "bridge/notification_options.hpp"
#include "platform/app.hpp"
#include "platform/process.hpp"

namespace ormi::bridge {
namespace scripts {
extern const std::string_view notification_js;
}  // namespace scripts

namespace {

// How long a call waits for the notification server's reply.
constexpr std::chrono::milliseconds call_timeout{25000};
}  // namespace

bool NotificationsInFlight::enter(std::size_t bytes) {
  if (bytes > max_bytes) return false;
  if (count_.fetch_add(1) >= max_count) {
    count_.fetch_sub(1);
    return false;
  }
  std::size_t held = bytes_.load();
  do {
    if (held > max_bytes - bytes) {
      count_.fetch_sub(1);
      return false;
    }
  } while (!bytes_.compare_exchange_weak(held, held + bytes));
  return true;
}

void NotificationsInFlight::leave(std::size_t bytes) {
  bytes_.fetch_sub(bytes);
  count_.fetch_sub(1);
}

std::size_t text_bytes(const DesktopNotification& n) {
  return n.summary.size() + n.body.size() + (n.icon ? n.icon->size() : 0) + (n.sound ? n.sound->size() : 0);
}

std::string executable_name() {
  if (auto exe = shellkit::executable_path(); exe && exe->has_filename()) return exe->filename().string();
  std::vector<std::string> args = shellkit::process_args();
  if (!args.empty()) return std::filesystem::path(args.front()).filename().string();
  return {};
}

NotificationService::NotificationService() {
  commands_["notify"] = shellkit::answering([this](shellkit::Invocation& inv) -> shellkit::Answer {
    auto n = TRY(read_notify_options(inv.arguments(), inv.app.info().product_name));
    show(inv.app, std::move(n));
    return nlohmann::json();
  });
  // The desktop asks no one: notifications are always allowed.
  commands_["is_permission_granted"] =
      shellkit::answering([](shellkit::Invocation&) -> shellkit::Answer { return nlohmann::json(true); });
  commands_["request_permission"] =
      shellkit::answering([](shellkit::Invocation&) -> shellkit::Answer { return nlohmann::json("granted"); });
  // The rest of the service's commands, granted with it, have nothing to do on
  // this desktop: they are answered as unknown commands.
  for (const char* name : {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                           "get_pending", "list_channels", "permission_state", "register_action_types",
                           "register_listener", "remove_active", "show"}) {
    commands_[name] = shellkit::not_served();
  }
}

shellkit::Status NotificationService::init(shellkit::App& app) {
  // One worker at a time hands notifications to the bus, in the order shown;
  // it waits only while a connection is opened, never for the server.
  app.workers().set_limit(plugin_name, 1);
  sender_ = std::make_shared<NotificationSender>(
      executable_name(),
      NotificationSender::Options{NotificationSender::Connections::shared, call_timeout});
  return {};
}

std::string_view NotificationService::page_script() const { return scripts::notification_js; }

void NotificationService::show(shellkit::App& app, DesktopNotification n, NotificationSender::Done done) const {
  // Delivery is fire-and-forget for pages: whether a server showed it, or
  // whether there was a bus at all, only `done` hears.
  const std::size_t bytes = text_bytes(n);
  if (!sender_ || !in_flight_->enter(bytes)) {
    if (done) done(shellkit::fail("the notification was not sent"));
    return;
  }
  app.workers().spawn(plugin_name, [sender = sender_, in_flight = in_flight_, bytes, n = std::move(n),
                                    done = std::move(done)] {
    sender->post(n, [in_flight, bytes, done](const shellkit::Result<std::uint32_t>& outcome) {
      in_flight->leave(bytes);
      if (done) done(outcome);
    });
  });
}

}  // namespace ormi::bridge
