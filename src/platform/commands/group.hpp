// Helpers shared by the built-in command groups.
#pragma once

#include <string>
#include <utility>

#include "platform/app.hpp"
#include "platform/core/invocation.hpp"

namespace shellkit::commands {

// The window named by the optional label argument `key`, else the caller's own.
inline Result<Window*> window_arg(const Invocation& inv, std::string_view key = "label",
                                  std::string_view not_found = "window not found") {
  auto label = TRY(inv.arguments().optional<std::string>(key));
  Window* w = inv.app.window(label.value_or(inv.caller.window_label));
  if (!w) return fail(std::string(not_found));
  return w;
}

// A command on the resource that a call names: `find` reads it from the call's
// arguments (its rejection is the answer), then `act` answers with it.
template <class Find, class Act>
Command on_resource(Find find, Act act) {
  return answering([find, act](Invocation& inv) -> Answer {
    auto resource = TRY(find(inv));
    return act(inv, resource);
  });
}

// The text a command answers on a platform without the feature it asks for.
inline std::string not_supported(std::string_view what) { return std::string(what) + " is not supported on this platform"; }

// A command that always answers that its feature is not supported here.
inline Command unsupported(std::string_view what) {
  return answering([text = not_supported(what)](Invocation&) -> Answer { return fail(text); });
}

}  // namespace shellkit::commands
