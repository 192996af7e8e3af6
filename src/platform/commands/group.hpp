// Helpers shared by the built-in command groups.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/app.hpp"
#include "platform/invocation.hpp"

namespace shellkit::commands {

// A command that runs on the main thread.
inline Command on_main(std::function<void(Invocation&)> fn) { return Command{std::move(fn), Threading::main}; }

// A command whose body computes its answer: success resolves, failure rejects.
inline Command answering(std::function<Result<nlohmann::json>(Invocation&)> fn) {
  return on_main([fn = std::move(fn)](Invocation& inv) { inv.reply.answer(fn(inv)); });
}

// The window named by the optional label argument `key`, else the caller's own.
inline Result<Window*> window_arg(const Invocation& inv, std::string_view key = "label",
                                  std::string_view not_found = "window not found") {
  auto label = inv.arguments().optional<std::string>(key);
  if (!label) return label.error();
  Window* w = inv.app.window(label->value_or(inv.caller.window_label));
  if (!w) return fail(std::string(not_found));
  return w;
}

// The text a command answers on a platform without the feature it asks for.
inline std::string not_supported(std::string_view what) { return std::string(what) + " is not supported on this platform"; }

}  // namespace shellkit::commands
