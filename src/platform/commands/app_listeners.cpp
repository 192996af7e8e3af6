#include "platform/commands/app_listeners.hpp"

#include "platform/app.hpp"
#include "platform/commands/group.hpp"

namespace shellkit::commands {
namespace {

Result<std::string> app_event_arg(const Args& a) {
  auto event = a.required<std::string>("event");
  if (!event) return event.error();
  std::string name = "app://" + *event;
  if (event->empty() || event->size() > 256 || !valid_event_name(name))
    return a.invalid("event", "not an event name (letters, digits, `-`, `/`, `:` and `_`)");
  return name;
}

}  // namespace

void add_listener_commands(CommandTable& t) {
  t["register_listener"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    Args a = inv.arguments();
    auto event = app_event_arg(a);
    if (!event) return event.error();
    auto handler = a.required<std::uint64_t>("handler");
    if (!handler) return handler.error();
    if (!inv.app.events().room_for_page(inv.caller.webview_id)) return fail(too_many_listeners());
    Channel channel = inv.callback_channel(*handler);
    return nlohmann::json(
        inv.app.events().listen_page(*event, EventTarget::any(), channel, inv.caller.window_label));
  });
  t["remove_listener"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    Args a = inv.arguments();
    auto event = app_event_arg(a);
    if (!event) return event.error();
    auto id = a.required<std::uint64_t>("id");
    if (!id) return id.error();
    inv.app.events().unlisten_page(inv.caller.webview_id, *id);  // an unknown id is already gone
    return nlohmann::json(nullptr);
  });
}

}  // namespace shellkit::commands
