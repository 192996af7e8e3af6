// The Notify call as the sender builds it, and the sender against a real
// dbus-daemon and notification server: both connection policies, a restarted
// bus and a server that never answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/notification_delivery.hpp"
#include "bridge/notification_service.hpp"
#include "notifications/bus_fixture.hpp"

namespace {

using ormi::bridge::DesktopNotification;
using ormi::bridge::NotificationSender;
using ormi::testing::NotificationServer;
using ormi::testing::PrivateBus;
using namespace std::chrono_literals;

// Checks the Notify arguments as printed text, with no bus involved, and then drives
// NotificationSender over a real one. The bus tests share one socket path, and the ones that need
// a daemon or a server start their own there as locals, which go away in reverse order when the
// scope ends. Outcomes come back as the result of send, or through the callback given to post.
// Those callbacks run while the test iterates the default main context, except that with no bus
// the callback has run by the time post returns.
std::string printed(const shellkit::GVariantPtr& v) {
  // TRUE adds type annotations, so the expected texts pin types too: `uint32 0`, and `@as []` for
  // an empty array.
  shellkit::GCharPtr text(g_variant_print(v.get(), TRUE));
  return text.get();
}

// An absent icon falls back to the application name, an icon path is passed as given, and an
// absent sound leaves the hints empty instead of adding an empty `sound-name`.
TEST(NotifyParameters, EightArgumentsInOrder) {
  struct Case {
    const char* name;
    DesktopNotification n;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", {"Build done", "ok", {}, {}},
       "('ormi-desktop', uint32 0, 'ormi-desktop', 'Build done', 'ok', @as [], @a{sv} {}, -1)"},
      {"empty", {"", "", {}, {}}, "('ormi-desktop', uint32 0, 'ormi-desktop', '', '', @as [], @a{sv} {}, -1)"},
      {"icon", {"T", "", "/usr/share/x.png", {}},
       "('ormi-desktop', uint32 0, '/usr/share/x.png', 'T', '', @as [], @a{sv} {}, -1)"},
      {"sound", {"T", "B", {}, "bell"},
       "('ormi-desktop', uint32 0, 'ormi-desktop', 'T', 'B', @as [], {'sound-name': <'bell'>}, -1)"},
  };
  for (const auto& c : cases) {
    auto v = ormi::bridge::notify_parameters(c.n, "ormi-desktop");
    EXPECT_STREQ(g_variant_get_type_string(v.get()), "(susssasa{sv}i)") << c.name;
    EXPECT_EQ(printed(v), c.expected) << c.name;
  }
}

TEST(NotifyParameters, TextThatDBusCannotCarryIsRepaired) {
  // An executable renamed to Latin-1 bytes, and text with an embedded NUL.
  DesktopNotification n{std::string("a\0b", 3), "\xc3\xa9t\xc3\xa9", {}, std::string("s\xff")};
  auto v = ormi::bridge::notify_parameters(n, "ormi-\xe9t\xe9");
  EXPECT_EQ(printed(v),
            "('ormi-\xef\xbf\xbdt\xef\xbf\xbd', uint32 0, 'ormi-\xef\xbf\xbdt\xef\xbf\xbd', 'a', '\xc3\xa9t\xc3\xa9', "
            "@as [], {'sound-name': <'s\xef\xbf\xbd'>}, -1)");
  // A body cut inside a character ends in one U+FFFD, not one per byte.
  DesktopNotification cut{"t", "5 \xe2\x82", {}, {}};
  const std::string text = printed(ormi::bridge::notify_parameters(cut, "ormi"));
  EXPECT_NE(text.find("'5 \xef\xbf\xbd', @as []"), std::string::npos) << text;
}

// Every test gets a fresh dbus-daemon at one socket path, which the process's
// session-bus address names from before the first thread starts.
class SenderOnPrivateBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/ormi-notify-test-XXXXXX";
    // mkdtemp writes the final name into the array, so it must be a writable buffer and not a
    // string literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = new std::filesystem::path(dir);
    // dir_ must be set by now, as socket() reads it. The last argument overwrites an inherited
    // address, which keeps the notifications off the desktop of whoever runs the tests.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket()).c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  static std::string socket() { return (*dir_ / "bus").string(); }

  static NotificationSender::Options options(NotificationSender::Connections c,
                                             std::chrono::milliseconds timeout = 25s) {
    return NotificationSender::Options{c, timeout};
  }

  // Runs `check` with a sender of each connection policy, on a cleared record of `server`.
  template <class Check>
  static void with_each_policy(NotificationServer& server, Check check) {
    for (auto policy : {NotificationSender::Connections::per_notification, NotificationSender::Connections::shared}) {
      // Without this the calls of the first policy would satisfy wait_for and be checked again in
      // the second round.
      server.clear();
      NotificationSender sender("ormi-desktop", options(policy));
      // A failed ASSERT inside `check` returns from that callable only, so the other policy is
      // still tried.
      check(sender, policy);
    }
  }

  // Static, since the directory and the address naming it serve the whole suite while gtest makes
  // a new fixture object for each test.
  static inline std::filesystem::path* dir_ = nullptr;
};

TEST_F(SenderOnPrivateBus, BothConnectionPoliciesDeliverTheSameCall) {
  PrivateBus bus(socket());
  NotificationServer server(bus.address());
  with_each_policy(server, [&](NotificationSender& sender, NotificationSender::Connections) {
    auto first = sender.send({"T", "B", {}, "bell"});
    auto second = sender.send({"T", "B", {}, "bell"});
    ASSERT_TRUE(first.has_value()) << first.message();
    ASSERT_TRUE(second.has_value()) << second.message();
    // Both calls ask to replace nothing (replaces_id 0), so equal ids would mean the second took
    // the place of the first.
    EXPECT_NE(*first, *second);
    ASSERT_TRUE(server.wait_for(2, 5s));
    for (const auto& call : server.calls()) {
      EXPECT_EQ(call.app_name, "ormi-desktop");
      EXPECT_EQ(call.replaces_id, 0u);
      EXPECT_EQ(call.app_icon, "ormi-desktop");
      EXPECT_EQ(call.summary, "T");
      EXPECT_EQ(call.body, "B");
      EXPECT_TRUE(call.actions.empty());
      // The hint is compared in GVariant text form, hence the inner quotes.
      EXPECT_EQ(call.hints, (std::map<std::string, std::string>{{"sound-name", "'bell'"}}));
      EXPECT_EQ(call.expire_timeout, -1);
    }
  });
}

// The sender is declared outside the block so that it outlives the first bus and still holds the
// state of a connection whose daemon has gone.
TEST_F(SenderOnPrivateBus, SharedConnectionIsOpenedAgainAfterTheBusRestarts) {
  NotificationSender sender("ormi-desktop", options(NotificationSender::Connections::shared));
  {
    PrivateBus bus(socket());
    NotificationServer server(bus.address());
    ASSERT_TRUE(sender.send({"before", "", {}, {}}).has_value());
  }
  // The bus is gone: the send fails instead of hanging or ending the process.
  EXPECT_FALSE(sender.send({"between", "", {}, {}}).has_value());
  // The new daemon listens at the same path, so the address in the environment is still right.
  PrivateBus bus(socket());
  NotificationServer server(bus.address());
  auto after = sender.send({"after", "", {}, {}});
  ASSERT_TRUE(after.has_value()) << after.message();
  ASSERT_TRUE(server.wait_for(1, 5s));
  // This server's record began empty, so "after" in front also shows that the failed "between" was
  // not kept and sent later.
  EXPECT_EQ(server.calls().front().summary, "after");
}

TEST_F(SenderOnPrivateBus, AServerThatNeverAnswersHoldsTheSendForTheCallTimeoutOnly) {
  PrivateBus bus(socket());
  NotificationServer server(bus.address(), /*answer=*/false);
  NotificationSender sender("ormi-desktop", options(NotificationSender::Connections::shared, 300ms));
  auto start = std::chrono::steady_clock::now();
  auto sent = sender.send({"hung", "", {}, {}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(sent.has_value());
  // The lower bound leaves 50 ms of slack under the 300 ms timeout. The upper one is far below the
  // 25 s default, so a sender that ignored its option would fail here.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  // Exactly one: the call did reach the server, and the timeout did not cause a second attempt.
  EXPECT_EQ(server.count(), 1u);
  // The connection itself is fine and serves the next notification.
  EXPECT_FALSE(sender.send({"hung again", "", {}, {}}).has_value());
  EXPECT_EQ(server.count(), 2u);
}

using Outcomes = std::vector<shellkit::Result<std::uint32_t>>;

// Posts `n` notifications whose outcomes go to `outcomes`.
void post_many(NotificationSender& sender, int n, const std::string& summary, Outcomes& outcomes) {
  for (int i = 0; i < n; ++i) {
    // The callback holds a reference, so `outcomes` must live until the last one has been
    // delivered. Summaries run from "posted 0" to "posted 9" for n = 10.
    sender.post({summary + " " + std::to_string(i), "", {}, {}},
                [&outcomes](shellkit::Result<std::uint32_t> r) { outcomes.push_back(std::move(r)); });
  }
}

// Runs the default main context, where post() delivers its outcomes here,
// until `n` outcomes are in (or a bound well above any call timeout passes).
void wait_outcomes(const Outcomes& outcomes, int n) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  // Running out of time is not reported, so callers check the size afterwards.
  while (outcomes.size() < static_cast<std::size_t>(n) && std::chrono::steady_clock::now() < end) {
    // FALSE keeps the iteration from blocking; with TRUE an idle context could hold the loop past
    // its deadline.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
}

TEST_F(SenderOnPrivateBus, PostDeliversInOrderWithBothConnectionPolicies) {
  PrivateBus bus(socket());
  NotificationServer server(bus.address());
  with_each_policy(server, [&](NotificationSender& sender, NotificationSender::Connections policy) {
    Outcomes outcomes;
    post_many(sender, 10, "posted", outcomes);
    wait_outcomes(outcomes, 10);
    ASSERT_EQ(outcomes.size(), 10u);
    std::set<std::uint32_t> ids;
    for (const auto& r : outcomes) {
      ASSERT_TRUE(r.has_value()) << r.message();
      ids.insert(*r);
    }
    // A set drops duplicates, so ten replies with one repeated id would leave nine.
    EXPECT_EQ(ids.size(), 10u) << "a notification replaced another";
    ASSERT_TRUE(server.wait_for(10, 5s));
    // With a connection per notification the arrival order is not fixed, so only the shared policy
    // is held to it.
    if (policy == NotificationSender::Connections::shared) {
      // One connection carries the calls in the order posted.
      auto calls = server.calls();
      for (int i = 0; i < 10; ++i) EXPECT_EQ(calls[i].summary, "posted " + std::to_string(i));
    }
  });
}

TEST_F(SenderOnPrivateBus, PostHandsEveryCallToAServerThatNeverAnswersWithoutWaiting) {
  PrivateBus bus(socket());
  NotificationServer server(bus.address(), /*answer=*/false);
  NotificationSender sender("ormi-desktop", options(NotificationSender::Connections::shared, 300ms));
  Outcomes outcomes;
  post_many(sender, 20, "silent", outcomes);
  // Nothing has run the main context yet, and every call is at the server already.
  ASSERT_TRUE(server.wait_for(20, 10s));
  EXPECT_TRUE(outcomes.empty());
  // Only now can the timeouts be delivered, as one failure per call.
  wait_outcomes(outcomes, 20);
  ASSERT_EQ(outcomes.size(), 20u);
  for (const auto& r : outcomes) EXPECT_FALSE(r.has_value());
}

TEST_F(SenderOnPrivateBus, PostWithoutABusReportsAtOnce) {
  NotificationSender sender("ormi-desktop", options(NotificationSender::Connections::shared));
  // The optional tells a callback that never ran from one that ran with an error.
  std::optional<shellkit::Result<std::uint32_t>> outcome;
  sender.post({"nobody", "", {}, {}}, [&outcome](shellkit::Result<std::uint32_t> r) { outcome = std::move(r); });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
}

TEST_F(SenderOnPrivateBus, NoServerOnTheBusFailsAtOnce) {
  PrivateBus bus(socket());
  NotificationSender sender("ormi-desktop", options(NotificationSender::Connections::shared));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sender.send({"nobody", "", {}, {}}).has_value());
  // With the default 25 s call timeout, a sender that waited for an answer would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace

// What waits for the server's answers is bounded in count and in bytes; room
// comes back as answers (or failures) come in.
TEST(NotificationsInFlight, BoundedInCountAndBytes) {
  using ormi::bridge::NotificationsInFlight;
  NotificationsInFlight gate;
  for (std::size_t i = 0; i < NotificationsInFlight::max_count; ++i) ASSERT_TRUE(gate.enter(1));
  EXPECT_FALSE(gate.enter(1));
  gate.leave(1);
  EXPECT_TRUE(gate.enter(1));
  for (std::size_t i = 0; i < NotificationsInFlight::max_count; ++i) gate.leave(1);

  const std::size_t quarter = NotificationsInFlight::max_bytes / 4;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(gate.enter(quarter));
  EXPECT_FALSE(gate.enter(1));
  gate.leave(quarter);
  EXPECT_FALSE(gate.enter(quarter + 1));
  EXPECT_TRUE(gate.enter(quarter));
  EXPECT_FALSE(NotificationsInFlight().enter(NotificationsInFlight::max_bytes + 1));
}
