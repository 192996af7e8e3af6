#include "platform/commands/app_listeners.hpp"

#include "platform/app.hpp"
#include "platform/commands/group.hpp"

namespace shellkit::commands {
namespace {

// What both listener commands take: an application event and the number `key`.
struct ListenerArgs {
  std::string event;
  std::uint64_t number = 0;
};

// `key` names the number to read: "handler" when registering, "id" when removing.
Result<ListenerArgs> listener_args(const Invocation& inv, std::string_view key) {
  Args a = inv.arguments();
  auto event = TRY(a.required<std::string>("event"));
  std::string name = "app://" + event;
  if (event.empty() || event.size() > 256 || !valid_event_name(name))
    return a.invalid("event", "not an event name (letters, digits, `-`, `/`, `:` and `_`)");
  auto number = TRY(a.required<std::uint64_t>(key));
  return ListenerArgs{std::move(name), number};
}

}  // namespace

void add_listener_commands(CommandTable& t) {
  t["register_listener"] = answering([](Invocation& inv) -> Answer {
    auto args = TRY(listener_args(inv, "handler"));
    // Room is checked first, so a refused call creates no callback channel.
    if (!inv.app.events().room_for_page(inv.caller.webview_id)) return fail(too_many_listeners());
    Channel channel = inv.callback_channel(args.number);
    return nlohmann::json(inv.app.events().listen_page(args.event, EventTarget::any(), channel, inv.caller.window_label));
  });
  t["remove_listener"] = answering([](Invocation& inv) -> Answer {
    auto args = TRY(listener_args(inv, "id"));
    inv.app.events().unlisten_page(inv.caller.webview_id, args.number);  // an unknown id is already gone
    return nlohmann::json(nullptr);
  });
}

}  // namespace shellkit::commands
