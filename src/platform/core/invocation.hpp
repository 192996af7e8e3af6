// One page call of a native command, as a handler sees it: the arguments, the
// caller, the grants' scopes, and a reply that can be sent from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/result.hpp"

namespace shellkit {

class App;

namespace args_detail {

template <class T>
struct is_vector : std::false_type {};
template <class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};

// What a JSON value is, as a detail text names it: "a string", "an array", "null"...
inline std::string_view json_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "a number";
    case nlohmann::json::value_t::binary: return "binary data";
    case nlohmann::json::value_t::discarded: break;
  }
  return "nothing";
}

// The detail of a type mismatch: what was expected, and what came instead.
inline std::string type_mismatch(std::string_view wanted, const nlohmann::json& value) {
  return "expected " + std::string(wanted) + ", not " + std::string(json_kind(value));
}

// `value` as an integer of type T when it is a JSON number with no fraction
// that T holds exactly; booleans are not numbers.
template <class T>
std::optional<T> exact_integer(const nlohmann::json& value) {
  using limits = std::numeric_limits<T>;
  if (value.is_number_unsigned()) {
    std::uint64_t u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(limits::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (value.is_number_integer()) {
    std::int64_t i = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(limits::max())) return std::nullopt;
    } else {
      if (i < static_cast<std::int64_t>(limits::min()) || i > static_cast<std::int64_t>(limits::max())) {
        return std::nullopt;
      }
    }
    return static_cast<T>(i);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // T's range as doubles: [min, 2^digits), exact powers of two.
    const double upper = std::ldexp(1.0, limits::digits);
    const double lower = std::is_unsigned_v<T> ? 0.0 : -upper;
    if (!std::isfinite(d) || std::trunc(d) != d || d < lower || d >= upper) return std::nullopt;
    return static_cast<T>(d);
  }
  return std::nullopt;
}

template <class T>
std::string integer_range() {
  using limits = std::numeric_limits<T>;
  return "expected an integer from " + std::to_string(limits::min()) + " to " + std::to_string(limits::max());
}

}  // namespace args_detail

// Reads a command's arguments in the order the command declares them, with
// the exact rejection texts pages rely on. Each value is checked against its
// declared type and range; nothing is coerced (a boolean is not a number, a
// fraction or an out-of-range number is not an integer), and the detail texts
// are the platform's own short words ("expected a string, not a number";
// "item 2: ..." for an element of a list), never a JSON library's.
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
    auto v = TRY(convert<T>(key, *it));
    return std::optional<T>(std::move(v));
  }

  const nlohmann::json& raw() const { return object_; }
  std::string_view command() const { return command_; }

  Error invalid(std::string_view key, std::string_view detail) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " +
                std::string(detail));
  }

  // The detail of an argument error of `key` for this command, without its
  // "invalid args" prefix (another error's text as it stands).
  std::string detail(std::string_view key, const Error& e) const {
    const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: ";
    return e.message.substr(0, prefix.size()) == prefix ? e.message.substr(prefix.size()) : e.message;
  }

 private:
  Error missing(std::string_view key) const {
    return invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  }

  template <class T>
  Result<T> convert(std::string_view key, const nlohmann::json& value) const {
    using namespace args_detail;
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      return value;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!value.is_string()) return invalid(key, type_mismatch("a string", value));
      return value.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!value.is_boolean()) return invalid(key, type_mismatch("a boolean", value));
      return value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (!value.is_number()) return invalid(key, type_mismatch("an integer", value));
      auto n = exact_integer<T>(value);
      if (!n) return invalid(key, integer_range<T>());
      return *n;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!value.is_number()) return invalid(key, type_mismatch("a number", value));
      return static_cast<T>(value.get<double>());
    } else if constexpr (std::is_same_v<T, nlohmann::json::object_t>) {
      if (!value.is_object()) return invalid(key, type_mismatch("an object", value));
      return value.get_ref<const nlohmann::json::object_t&>();
    } else if constexpr (is_vector<T>::value) {
      if (!value.is_array()) return invalid(key, type_mismatch("an array", value));
      T out;
      out.reserve(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) {
        auto e = convert<typename T::value_type>(key, value[i]);
        if (!e) return invalid(key, "item " + std::to_string(i) + ": " + detail(key, e.error()));
        out.push_back(std::move(*e));
      }
      return out;
    } else {
      static_assert(sizeof(T) == 0, "no strict reading for this argument type");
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
  std::size_t message_bytes = 0;  // the size of the call as the page sent it

  Args arguments() const { return Args(args, command); }
  // Reads a channel argument bound to the calling document.
  Result<Channel> channel(std::string_view key) const;
  // A page callback of the calling document.
  Channel callback_channel(std::uint64_t callback_id) const;
};

enum class Threading { main, worker };

// What a command that answers at once gives back: the value the page's
// promise resolves with, or the text it rejects with.
using Answer = Result<nlohmann::json>;
// The same where the page sees the object's keys in the order given.
using OrderedAnswer = Result<nlohmann::ordered_json>;

// A status as an answer: success resolves with null.
inline Answer to_answer(const Status& s) {
  if (!s) return s.error();
  return nlohmann::json();
}

// One native command. A command that answers at once returns its answer and
// the dispatcher sends it; one that answers later (or more than once tries)
// keeps the call's Reply. A command without a handler is one its plugin's
// permissions name and that is not served here: it is answered as an unknown
// command is.
struct Command {
  using Answering = std::function<Answer(Invocation&)>;
  using OrderedAnswering = std::function<OrderedAnswer(Invocation&)>;
  using Replying = std::function<void(Invocation&)>;

  std::variant<std::monostate, Answering, OrderedAnswering, Replying> handler;
  Threading threading = Threading::main;
  // In a plugin's table: whether the plugin's default permission set
  // ("<plugin>:default") grants the command. Each command also has a
  // permission of its own, "allow-<command>" ("_" written "-").
  bool in_default_set = true;

  bool served() const { return handler.index() != 0; }

  // The same command, granted by its own permission alone.
  Command not_in_default_set() && {
    in_default_set = false;
    return std::move(*this);
  }

  // Runs the handler; a returned answer is sent to the page here, once.
  void run(Invocation& inv) const {
    if (!served()) {
      inv.reply.reject(unknown(inv.command));
    } else if (auto* answering = std::get_if<Answering>(&handler)) {
      inv.reply.answer((*answering)(inv));
    } else if (auto* ordered = std::get_if<OrderedAnswering>(&handler)) {
      auto answer = (*ordered)(inv);
      if (answer) inv.reply.resolve_ordered(*answer);
      else inv.reply.reject(answer.message());
    } else {
      std::get<Replying>(handler)(inv);
    }
  }

  // The answer to a call of a command that is not there, or not served.
  static std::string unknown(std::string_view command) { return "Command " + std::string(command) + " not found"; }
};

// A command whose handler returns its answer.
inline Command answering(Command::Answering fn, Threading threading = Threading::main) {
  return Command{std::move(fn), threading};
}
// A command whose handler returns an object whose key order the page sees.
inline Command answering_ordered(Command::OrderedAnswering fn, Threading threading = Threading::main) {
  return Command{std::move(fn), threading};
}
// A command whose handler answers through the call's Reply, possibly later.
inline Command replying(Command::Replying fn, Threading threading = Threading::main) {
  return Command{std::move(fn), threading};
}
// A command of a plugin's permissions that has no handler here.
inline Command not_served() { return Command{}; }

using CommandTable = std::map<std::string, Command, std::less<>>;

}  // namespace shellkit
