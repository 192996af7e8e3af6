#include "bridge/notification_options.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ormi::bridge {
namespace {

using shellkit::Args;

// A key inside `options` failed: the argument at fault is `options`, and the
// detail names the key.
shellkit::Error in_options(const Args& args, std::string_view key, const shellkit::Error& inner) {
  return args.invalid("options", "key `" + std::string(key) + "`: " + args.detail(key, inner));
}

template <class T>
shellkit::Status has_type(const Args& options, std::string_view key) {
  TRY(options.optional<T>(key));
  return {};
}

struct IgnoredKey {
  std::string_view key;
  // Each entry points to the has_type instance for its type, which lets one constant table cover
  // strings, booleans, arrays and objects.
  shellkit::Status (*check)(const Args&, std::string_view);
};

// Keys of the notification service's options that the desktop does not use.
// Each is accepted and dropped, but only with a value of its own type.
constexpr IgnoredKey ignored_keys[] = {
    {"channelId", has_type<std::string>},
    {"largeBody", has_type<std::string>},
    {"summary", has_type<std::string>},
    {"actionTypeId", has_type<std::string>},
    {"group", has_type<std::string>},
    {"groupSummary", has_type<bool>},
    {"inboxLines", has_type<std::vector<std::string>>},
    {"largeIcon", has_type<std::string>},
    {"iconColor", has_type<std::string>},
    {"attachments", has_type<std::vector<nlohmann::json::object_t>>},
    {"extra", has_type<nlohmann::json::object_t>},
    {"ongoing", has_type<bool>},
    {"autoCancel", has_type<bool>},
    {"silent", has_type<bool>},
};

}  // namespace

shellkit::Result<DesktopNotification> read_ormi_notify_args(const Args& args) {
  auto title = TRY(args.required<std::string>("title"));
  auto body = TRY(args.required<std::string>("body"));
  TRY(args.optional<std::string>("channelId"));
  DesktopNotification n;
  n.summary = std::move(title);
  n.body = std::move(body);
  return n;
}

shellkit::Result<DesktopNotification> read_notify_options(const Args& args, std::string_view default_title) {
  auto object = TRY(args.required<nlohmann::json::object_t>("options"));
  const nlohmann::json json_options(std::move(object));
  const Args options(json_options, args.command());

  auto title = options.optional<std::string>("title");
  if (!title) return in_options(args, "title", title.error());
  auto body = options.optional<std::string>("body");
  if (!body) return in_options(args, "body", body.error());
  auto icon = options.optional<std::string>("icon");
  if (!icon) return in_options(args, "icon", icon.error());
  auto sound = options.optional<std::string>("sound");
  if (!sound) return in_options(args, "sound", sound.error());
  for (const auto& ignored : ignored_keys) {
    if (auto ok = ignored.check(options, ignored.key); !ok) return in_options(args, ignored.key, ok.error());
  }

  DesktopNotification n;
  n.summary = title->value_or(std::string(default_title));
  n.body = body->value_or(std::string());
  n.icon = std::move(*icon);
  n.sound = std::move(*sound);
  return n;
}

}  // namespace ormi::bridge
