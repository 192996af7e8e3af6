// One page call of a native command, as a handler sees it: the arguments, the
// caller, the grants' scopes, and a reply that can be sent from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/result.hpp"

namespace shellkit {

class App;

// Reads a command's arguments in the order the command declares them, with
// the exact rejection texts pages rely on.
class Args {
 public:
  Args(const nlohmann::json& object, std::string_view command) : object_(object), command_(command) {}

  template <class T>
  Result<T> required(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end()) return missing(key);
    return convert<T>(key, *it);
  }

  // Absent and null both read as "not given".
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::optional<T>();
    auto v = convert<T>(key, *it);
    if (!v) return v.error();
    return std::optional<T>(std::move(*v));
  }

  const nlohmann::json& raw() const { return object_; }
  std::string_view command() const { return command_; }

  Error invalid(std::string_view key, std::string_view detail) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " +
                std::string(detail));
  }

 private:
  Error missing(std::string_view key) const {
    return invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  }

  template <class T>
  Result<T> convert(std::string_view key, const nlohmann::json& value) const {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      return value;
    } else {
      try {
        return value.get<T>();
      } catch (const nlohmann::json::exception& e) {
        return invalid(key, e.what());
      }
    }
  }

  const nlohmann::json& object_;
  std::string_view command_;
};

// The answer to one call. The first resolve or reject wins; later ones are
// ignored. A reply dropped unanswered rejects the page's promise.
class Reply {
 public:
  struct Sink {
    virtual ~Sink() = default;
    virtual void send(bool ok, nlohmann::json value) = 0;  // any thread
    // A successful answer serialized by the caller, keeping its key order.
    virtual void send_serialized(std::string value_text) {
      send(true, nlohmann::json::parse(value_text, nullptr, false));
    }
  };
  explicit Reply(std::shared_ptr<Sink> sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve(nlohmann::json value = nullptr) const { finish(true, std::move(value)); }
  // Resolves with an object whose keys reach the page in the order given.
  void resolve_ordered(const nlohmann::ordered_json& value) const {
    if (state_->done.exchange(true)) return;
    if (state_->sink) state_->sink->send_serialized(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  void reject(std::string message) const { finish(false, std::move(message)); }
  void answer(const Result<nlohmann::json>& r) const {
    if (r) resolve(*r);
    else reject(r.message());
  }
  void answer(const Status& s) const {
    if (s) resolve();
    else reject(s.message());
  }

 private:
  struct State {
    explicit State(std::shared_ptr<Sink> s) : sink(std::move(s)) {}
    ~State() {
      if (!done.exchange(true) && sink) sink->send(false, "command finished without an answer");
    }
    std::shared_ptr<Sink> sink;
    std::atomic<bool> done{false};
  };
  void finish(bool ok, nlohmann::json value) const {
    if (state_->done.exchange(true)) return;
    if (state_->sink) state_->sink->send(ok, std::move(value));
  }
  std::shared_ptr<State> state_;
};

// A page callback that native code may fire any number of times, in order.
// It belongs to one document: once that document is gone, nothing reaches it
// (nor the frame's next document).
struct Channel {
  std::uint64_t webview_id = 0;
  std::uint64_t frame_id = 0;
  std::uint64_t callback_id = 0;
  std::uint64_t document_id = 0;
};

// Marks a channel argument in the page's JSON: {"__shellChannel": <id>}.
inline constexpr std::string_view channel_key = "__shellChannel";

struct Invocation {
  App& app;
  std::string identifier;   // as the page sent it
  std::string command;      // the part a handler answers to ("notify", "open_in_browser")
  nlohmann::json args;      // always an object
  Caller caller;
  AccessDecision access;
  Reply reply;

  Args arguments() const { return Args(args, command); }
  // Reads a channel argument bound to the calling document.
  Result<Channel> channel(std::string_view key) const;
  // A page callback of the calling document.
  Channel callback_channel(std::uint64_t callback_id) const;
};

enum class Threading { main, worker };

struct Command {
  std::function<void(Invocation&)> run;
  Threading threading = Threading::main;
};

using CommandTable = std::map<std::string, Command, std::less<>>;

// The handler of bare-named commands. Returns false to decline a name.
using BareCommandHandler = std::function<bool(Invocation&)>;

}  // namespace shellkit
