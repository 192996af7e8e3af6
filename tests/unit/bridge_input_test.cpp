// What a page can hand the bridge: argument values read strictly by their
// declared type, JSON nested without bound, a caller that is not what it
// seems, and handlers that throw.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/bridge_message.hpp"
#include "platform/core/command_guard.hpp"
#include "platform/core/events.hpp"
#include "platform/core/invocation.hpp"
#include "platform/core/json_read.hpp"
#include "platform/core/workers.hpp"

namespace {

using nlohmann::json;

const std::string prefix = "invalid args `v` for command `cmd`: ";

// The shell's own words: what was expected, and what came instead.
std::string mistyped(const std::string& wanted, const std::string& got) {
  return prefix + "expected " + wanted + ", not " + got;
}

// The limits are printed from the type itself: for int the text ends in "from -2147483648 to
// 2147483647".
template <class T>
std::string out_of_range() {
  return prefix + "expected an integer from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
         std::to_string(std::numeric_limits<T>::max());
}

struct Case {
  const char* value;   // JSON text of the argument
  std::string error;   // empty: accepted
  const char* read;    // JSON text of the value read, when accepted
};

// Reads {"v": <value>} as T and compares the outcome with the case.
template <class T>
void check_table(const char* type, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(type) + " <- " + c.value);
    // A braced list of one pair whose first element is a string becomes a JSON object, here {"v":
    // value}, not an array.
    json args = {{"v", json::parse(c.value)}};
    auto got = shellkit::Args(args, "cmd").required<T>("v");
    if (!c.error.empty()) {
      // ASSERT returns from this function only: a wrong outcome skips the rest of this table,
      // while the test's later tables still run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.message(), c.error);
      EXPECT_EQ(got.message().find("json.exception"), std::string::npos) << "the JSON library's own text";
      continue;
    }
    ASSERT_TRUE(got) << got.message();
    // Numbers compare by value here, so an int 1 equals the parsed 1, which the library holds as
    // unsigned.
    EXPECT_EQ(json(*got), json::parse(c.read));
  }
}

TEST(StrictArgs, Integers) {
  // A number written as a fraction or with an exponent is taken when its value is whole, so 2.0
  // reads as 2, while 1.7 is refused and not cut to 1. 4294967297 is 2^32 + 1 and would turn into
  // 1 if its upper bits were dropped.
  check_table<int>("int", {
      {"1", "", "1"},
      {"-7", "", "-7"},
      {"2147483647", "", "2147483647"},
      {"-2147483648", "", "-2147483648"},
      {"2.0", "", "2"},
      {"1e3", "", "1000"},
      {"true", mistyped("an integer", "a boolean"), nullptr},
      {"false", mistyped("an integer", "a boolean"), nullptr},
      {"1.7", out_of_range<int>(), nullptr},
      {"-0.5", out_of_range<int>(), nullptr},
      {"4294967297", out_of_range<int>(), nullptr},
      {"2147483648", out_of_range<int>(), nullptr},
      {"-2147483649", out_of_range<int>(), nullptr},
      {"1e300", out_of_range<int>(), nullptr},
      {"\"1\"", mistyped("an integer", "a string"), nullptr},
      {"null", mistyped("an integer", "null"), nullptr},
      {"[1]", mistyped("an integer", "an array"), nullptr},
      {"{}", mistyped("an integer", "an object"), nullptr},
  });
  check_table<std::int32_t>("int32", {
      {"4294967297", out_of_range<std::int32_t>(), nullptr},
      {"-1", "", "-1"},
  });
  // 9223372036854775808 is 2^63, one more than the type holds. It still parses, as an unsigned
  // number, so the range must be checked before the conversion or it would come out negative.
  check_table<std::int64_t>("int64", {
      {"9223372036854775807", "", "9223372036854775807"},
      {"-9223372036854775808", "", "-9223372036854775808"},
      {"9223372036854775808", out_of_range<std::int64_t>(), nullptr},
      {"9.3e18", out_of_range<std::int64_t>(), nullptr},
      {"true", mistyped("an integer", "a boolean"), nullptr},
      {"1.5", out_of_range<std::int64_t>(), nullptr},
  });
  // The double 1.8446744073709552e19 is exactly 2^64. The type's maximum, 2^64 - 1, rounds to the
  // same double, so a comparison with the rounded maximum would let it in. A -1 would wrap round
  // to the maximum, and -0.0 counts as zero.
  check_table<std::uint64_t>("uint64", {
      {"0", "", "0"},
      {"18446744073709551615", "", "18446744073709551615"},
      {"-1", out_of_range<std::uint64_t>(), nullptr},
      {"-0.0", "", "0"},
      {"1.7", out_of_range<std::uint64_t>(), nullptr},
      {"1.8446744073709552e19", out_of_range<std::uint64_t>(), nullptr},
      {"true", mistyped("an integer", "a boolean"), nullptr},
      {"\"1\"", mistyped("an integer", "a string"), nullptr},
      {"null", mistyped("an integer", "null"), nullptr},
  });
  check_table<std::uint32_t>("uint32", {
      {"4294967295", "", "4294967295"},
      {"4294967296", out_of_range<std::uint32_t>(), nullptr},
      {"-1", out_of_range<std::uint32_t>(), nullptr},
  });
}

TEST(StrictArgs, BooleansStringsAndDoubles) {
  check_table<bool>("bool", {
      {"true", "", "true"},
      {"false", "", "false"},
      {"1", mistyped("a boolean", "a number"), nullptr},
      {"0", mistyped("a boolean", "a number"), nullptr},
      {"\"true\"", mistyped("a boolean", "a string"), nullptr},
      {"null", mistyped("a boolean", "null"), nullptr},
  });
  check_table<std::string>("string", {
      {"\"1\"", "", "\"1\""},
      {"\"\"", "", "\"\""},
      {"1", mistyped("a string", "a number"), nullptr},
      {"true", mistyped("a string", "a boolean"), nullptr},
      {"null", mistyped("a string", "null"), nullptr},
      {"[\"a\"]", mistyped("a string", "an array"), nullptr},
  });
  check_table<double>("double", {
      {"1.7", "", "1.7"},
      {"-1", "", "-1.0"},
      {"18446744073709551615", "", "1.8446744073709552e19"},
      {"true", mistyped("a number", "a boolean"), nullptr},
      {"\"1.5\"", mistyped("a number", "a string"), nullptr},
      {"null", mistyped("a number", "null"), nullptr},
  });
  check_table<json::object_t>("object", {
      {"{\"a\":1}", "", "{\"a\":1}"},
      {"[]", mistyped("an object", "an array"), nullptr},
  });
  // Items are counted from zero, so the 3 in second place is reported as item 1, and one bad item
  // fails the whole array.
  check_table<std::vector<json::object_t>>("array of objects", {
      {"[{}, {\"a\": true}]", "", "[{}, {\"a\": true}]"},
      {"{}", mistyped("an array", "an object"), nullptr},
      {"[{}, 3]", prefix + "item 1: expected an object, not a number", nullptr},
  });
}

TEST(StrictArgs, OptionalValuesKeepTheirRules) {
  json args = {{"n", nullptr}, {"b", 1}, {"c", 4294967297}};
  shellkit::Args a(args, "exit");
  // The arrow goes through the outer result, so these two lines say that the read succeeded and
  // found no value: null and absent count alike.
  EXPECT_FALSE(a.optional<int>("n")->has_value());
  EXPECT_FALSE(a.optional<int>("absent")->has_value());
  EXPECT_EQ(a.optional<bool>("b").message(),
            "invalid args `b` for command `exit`: expected a boolean, not a number");
  // Here the outer result itself is false: a value that is there but does not fit is an error, not
  // an empty optional.
  EXPECT_FALSE(a.optional<int>("c"));
  EXPECT_EQ(a.required<int>("absent").message(),
            "invalid args `absent` for command `exit`: command exit missing required key absent");
}

// ---------------------------------------------------------------- deep JSON

std::string deep_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string deep_object(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(DeepJson, MillionDeepInputsAreRefusedByEveryReader) {
  // A reader that called itself once per level could run out of stack at a million levels. Arrays
  // and objects are both tried, since a depth count has to cover both.
  for (const std::string& deep : {deep_array(1000000), deep_object(1000000)}) {
    EXPECT_EQ(shellkit::read_json(deep).message(), "nested too deeply");
    EXPECT_EQ(shellkit::read_ordered_json(deep).message(), "nested too deeply");
    const std::string call = "{\"cmd\":\"plugin:event|emit\",\"args\":{\"event\":\"x\",\"payload\":" + deep + "}}";
    EXPECT_EQ(shellkit::parse_command_message(call).message(), "malformed command message");
  }
}

TEST(DeepJson, CommandMessagesNestUpToTheBound) {
  // The message object and its `args` take two levels of the bound.
  auto payload = [](std::size_t depth) {
    return "{\"cmd\":\"plugin:event|emit\",\"args\":{\"payload\":" + deep_array(depth) + "}}";
  };
  auto ok = shellkit::parse_command_message(payload(shellkit::max_command_message_depth - 2));
  ASSERT_TRUE(ok) << ok.message();
  EXPECT_EQ(shellkit::parse_command_message(payload(shellkit::max_command_message_depth - 1)).message(),
            "malformed command message");
}

// ---------------------------------------------------------------- callers

TEST(CallerIdentity, LocalContentNeedsTheAssetSchemeAndItsOrigin) {
  struct Case {
    const char* uri;
    const char* origin;
    bool local;
  };
  // The address and the security origin must both be those of local content; the refused rows
  // break one of them at a time. appshellx shares its first letters with the asset scheme and
  // shows that the scheme is compared whole.
  const std::vector<Case> cases = {
      {"appshell://local/index.html", "appshell://local", true},
      {"appshell://local/index.html", "null", false},            // a sandboxed asset page
      {"appshell://local/index.html", "https://127.0.0.1:47443", false},
      {"https://127.0.0.1:47443/app", "appshell://local", false},
      {"appshellx://local/", "appshell://local", false},
      {"", "appshell://local", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shellkit::is_local_content(c.uri, c.origin), c.local) << c.uri << " " << c.origin;
}

TEST(CallerIdentity, ListenersOfAReplacedDocumentGo) {
  std::vector<shellkit::Channel> delivered;
  shellkit::EventBus bus([&](const shellkit::Channel& c, std::string) { delivered.push_back(c); });
  bus.listen_page("progress", shellkit::EventTarget::any(), {1, 10, 7, 100}, "main");   // old document
  bus.listen_page("progress", shellkit::EventTarget::any(), {1, 10, 8, 101}, "main");   // its successor
  bus.listen_page("progress", shellkit::EventTarget::any(), {1, 11, 9, 100}, "main");   // another frame
  // Frame 10 now holds document 101, so its listener from document 100 goes. Frame 11's document
  // also has the id 100, and its listener stays because the frame counts too.
  bus.document_replaced(1, 10, 101);
  ASSERT_TRUE(bus.emit("progress", 1));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].document_id, 101u);
  EXPECT_EQ(delivered[1].frame_id, 11u);
}

// ---------------------------------------------------------------- handlers that fail

struct Answers : shellkit::Reply::Sink {
  // Guards sent, which workers append to while the test's thread waits or reads.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<bool, json>> sent;
  void send(bool ok, json value) override {
    std::lock_guard lk(lock);
    sent.emplace_back(ok, std::move(value));
    changed.notify_all();
  }
  // False after ten seconds without n answers; returns at once when they are already there, since
  // the predicate is tested before waiting.
  bool wait_for(std::size_t n) {
    std::unique_lock lk(lock);
    return changed.wait_for(lk, std::chrono::seconds(10), [&] { return sent.size() >= n; });
  }
};

TEST(CommandGuard, AFailingHandlerRejectsItsCallAndTheShellGoesOn) {
  // The thrown 42 derives from no exception class, so a guard that caught std::exception alone
  // would let it through.
  const std::vector<std::function<void()>> failures = {
      [] { throw std::bad_alloc(); },
      [] { throw std::runtime_error("boom"); },
      [] { [[maybe_unused]] json j = json::parse("{"); },  // the JSON library's own exceptions
      [] { (void)json(1).at("missing"); },
      [] { throw 42; },
  };
  auto answers = std::make_shared<Answers>();
  for (const auto& failure : failures) {
    shellkit::Reply reply(answers);
    shellkit::run_guarded(reply, "plugin:x|y", failure);
  }
  // On workers too: each call rejected, and the pool still runs later work.
  shellkit::Workers workers(2);
  // Two threads take five failing calls: if a throw cost a thread, the last task could not answer.
  for (const auto& failure : failures) {
    shellkit::Reply reply(answers);
    // Captured by copy, because the task can run after this iteration's reply is gone.
    workers.spawn([reply, failure] { shellkit::run_guarded(reply, "plugin:x|y", failure); });
  }
  workers.spawn([] { throw std::runtime_error("a task outside any call"); });
  workers.spawn([answers] { shellkit::Reply(answers).resolve(7); });
  // Five failures on this thread, five on the workers and the one resolved call: 2 * 5 + 1 = 11
  // answers. The task that throws outside any call has no reply and adds none.
  ASSERT_TRUE(answers->wait_for(2 * failures.size() + 1));
  std::lock_guard lk(answers->lock);
  // One fixed text for each failure, so words such as "boom" do not reach the page.
  const auto internal = std::make_pair(false, json("internal error"));
  // Counted and not compared by position, since two workers may finish in either order.
  EXPECT_EQ(std::count(answers->sent.begin(), answers->sent.end(), internal), std::ptrdiff_t(2 * failures.size()));
  EXPECT_EQ(std::count(answers->sent.begin(), answers->sent.end(), std::make_pair(true, json(7))), 1);
}

TEST(CommandGuard, AHandlerThatAnsweredKeepsItsAnswer) {
  auto answers = std::make_shared<Answers>();
  shellkit::Reply reply(answers);
  // The guard runs the handler before it returns, so capturing by reference is enough and the
  // answers can be read below without waiting.
  shellkit::run_guarded(reply, "plugin:x|y", [&] {
    reply.resolve(1);
    throw std::runtime_error("after the answer");
  });
  ASSERT_EQ(answers->sent.size(), 1u);
  // The exception after the answer adds no second one: the first answer stands.
  EXPECT_EQ(answers->sent[0], std::make_pair(true, json(1)));
}

}  // namespace
