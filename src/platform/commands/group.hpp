// Helpers shared by the built-in command groups.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/invocation.hpp"

namespace shellkit::commands {

// A command that runs on the main thread.
inline Command on_main(std::function<void(Invocation&)> fn) { return Command{std::move(fn), Threading::main}; }

// A command whose body computes its answer: success resolves, failure rejects.
inline Command answering(std::function<Result<nlohmann::json>(Invocation&)> fn) {
  return on_main([fn = std::move(fn)](Invocation& inv) { inv.reply.answer(fn(inv)); });
}

// The text a command answers on a platform without the feature it asks for.
inline std::string not_supported(std::string_view what) { return std::string(what) + " is not supported on this platform"; }

}  // namespace shellkit::commands
