#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/json_read.hpp"
#include "platform/bridge_message.hpp"
#include "platform/events.hpp"
#include "platform/invocation.hpp"
#include "platform/resources.hpp"
#include "platform/workers.hpp"

namespace {

using nlohmann::json;

TEST(Args, ExactRejectionTexts) {
  json args = {{"url", 5}, {"title", "t"}};
  shellkit::Args a(args, "open_in_browser");
  auto missing = a.required<std::string>("body");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(),
            "invalid args `body` for command `open_in_browser`: command open_in_browser missing required key body");
  auto wrong = a.required<std::string>("url");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.message(), "invalid args `url` for command `open_in_browser`: expected a string, not a number");
  EXPECT_EQ(*a.required<std::string>("title"), "t");
  json with_null = {{"channelId", nullptr}};
  auto opt = shellkit::Args(with_null, "notify").optional<std::string>("channelId");
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());
}

struct RecordingSink : shellkit::Reply::Sink {
  std::vector<std::pair<bool, json>> sent;
  void send(bool ok, json value) override { sent.emplace_back(ok, std::move(value)); }
};

TEST(Reply, FirstAnswerWinsAndDroppedRepliesReject) {
  auto sink = std::make_shared<RecordingSink>();
  {
    shellkit::Reply r(sink);
    r.resolve(1);
    r.reject("late");
  }
  ASSERT_EQ(sink->sent.size(), 1u);
  EXPECT_TRUE(sink->sent[0].first);
  { shellkit::Reply unanswered(sink); }
  ASSERT_EQ(sink->sent.size(), 2u);
  EXPECT_FALSE(sink->sent[1].first);
}

TEST(Events, NamesAndDelivery) {
  for (const char* good : {"deep-link://new-url", "a_b:c/d-e", "X9"}) EXPECT_TRUE(shellkit::valid_event_name(good));
  for (const char* bad : {"", "a b", "a.b", "é", "a\n"}) EXPECT_FALSE(shellkit::valid_event_name(bad)) << bad;

  std::vector<std::pair<shellkit::Channel, json>> to_pages;
  shellkit::EventBus bus([&](const shellkit::Channel& c, json m) { to_pages.emplace_back(c, std::move(m)); });
  std::vector<json> heard;
  bus.listen("deep-link://new-url", [&](const json& p) { heard.push_back(p); });
  bus.listen_page("deep-link://new-url", shellkit::EventTarget::any(), {1, 10, 7}, "main");
  bus.listen_page("deep-link://new-url", shellkit::EventTarget::any(), {2, 20, 8}, "aux-1");
  ASSERT_TRUE(bus.emit("deep-link://new-url", json::array({"ormi://x"})));
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_EQ(to_pages.size(), 2u);
  EXPECT_EQ(to_pages[0].second["payload"], json::array({"ormi://x"}));

  // Targeted at a window: only page listeners living there (and listeners for that label).
  to_pages.clear();
  heard.clear();
  ASSERT_TRUE(bus.emit("deep-link://new-url", 1, shellkit::EventTarget::window("aux-1")));
  EXPECT_TRUE(heard.empty());
  ASSERT_EQ(to_pages.size(), 1u);
  EXPECT_EQ(to_pages[0].first.webview_id, 2u);

  EXPECT_FALSE(bus.emit("bad name", 1));
  bus.drop_frame(1, 10);
  bus.drop_webview(2);
  EXPECT_EQ(bus.page_listener_count(), 0u);
  EXPECT_FALSE(bus.unlisten(999));
}

TEST(Events, APageTakesBackOnlyListenersOfItsOwnWebView) {
  shellkit::EventBus bus([](const shellkit::Channel&, json) {});
  int heard = 0;
  std::uint64_t native = bus.listen("deep-link://new-url", [&](const json&) { ++heard; });
  std::uint64_t mine = bus.listen_page("x", shellkit::EventTarget::any(), {1, 10, 7, 3}, "main");
  std::uint64_t theirs = bus.listen_page("x", shellkit::EventTarget::any(), {2, 20, 8, 4}, "aux-1");
  EXPECT_FALSE(bus.unlisten_page(1, native)) << "the shell's own listener stays";
  EXPECT_FALSE(bus.unlisten_page(1, theirs)) << "another web view's listener stays";
  EXPECT_FALSE(bus.unlisten_page(1, 999));
  EXPECT_TRUE(bus.unlisten_page(1, mine));
  EXPECT_FALSE(bus.unlisten_page(1, mine));
  EXPECT_EQ(bus.page_listener_count(), 1u);
  ASSERT_TRUE(bus.emit("deep-link://new-url", json::array()));
  EXPECT_EQ(heard, 1);
}

TEST(Events, AWebViewsPagesHoldABoundedNumberOfListeners) {
  shellkit::EventBus bus([](const shellkit::Channel&, json) {});
  for (std::size_t i = 0; i < shellkit::EventBus::max_page_listeners; ++i) {
    ASSERT_TRUE(bus.room_for_page(1));
    bus.listen_page("x", shellkit::EventTarget::any(), {1, 10, i, 3}, "main");
  }
  EXPECT_FALSE(bus.room_for_page(1));
  EXPECT_TRUE(bus.room_for_page(2)) << "another web view has its own room";
  bus.listen("x", [](const json&) {});
  bus.document_replaced(1, 10, 4);
  EXPECT_TRUE(bus.room_for_page(1)) << "a new document starts afresh";
}

TEST(Resources, IdsBelongToTheirWebView) {
  struct Thing : shellkit::Resource {
    int v = 3;
  };
  struct Other : shellkit::Resource {};
  shellkit::ResourceTable t;
  auto rid = t.add(1, std::make_shared<Thing>());
  EXPECT_TRUE(t.get<Thing>(1, rid));
  EXPECT_FALSE(t.get<Thing>(2, rid)) << "another web view cannot use the id";
  EXPECT_FALSE(t.get<Other>(1, rid)) << "wrong type";
  EXPECT_TRUE(t.take<Thing>(1, rid));
  EXPECT_FALSE(t.get<Thing>(1, rid));
  EXPECT_FALSE(t.close(1, rid));
  t.add(5, std::make_shared<Thing>());
  t.drop_webview(5);
  EXPECT_EQ(t.size(5), 0u);
}

TEST(Workers, RunEveryTaskEvenWhenOneBlocks) {
  shellkit::Workers workers(4);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int done = 0;
  auto finish = [&] {
    std::lock_guard lk(m);
    ++done;
    cv.notify_all();
  };
  workers.spawn([&] {
    {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return release; });
    }
    finish();
  });
  for (int i = 0; i < 50; ++i) workers.spawn(finish);
  std::unique_lock lk(m);
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return done == 50; })) << "a blocked task starved the rest";
  release = true;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return done == 51; }));
}

}  // namespace

namespace {

TEST(CommandMessage, StrictDecoding) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"plugin:app|version","args":{}})", nullptr},
      {R"({"cmd":"open_in_browser"})", nullptr},
      {R"({"cmd":"x","args":null})", nullptr},
      {R"({"cmd":"x","args":[]})", "malformed command message"},
      {R"({"cmd":5})", "malformed command message"},
      {R"({"args":{}})", "malformed command message"},
      {R"(["cmd"])", "malformed command message"},
      {"not json", "malformed command message"},
      {"", "malformed command message"},
      {std::string("{\"cmd\":\"a\0b\"}", 13), "malformed command message"},
      {"{\"cmd\":\"\xff\"}", "malformed command message"},
      {std::string(200000, '['), "malformed command message"},
  };
  for (const auto& c : cases) {
    auto m = shellkit::parse_command_message(c.text);
    if (!c.error) {
      ASSERT_TRUE(m) << c.text;
      EXPECT_TRUE(m->args.is_object());
    } else {
      ASSERT_FALSE(m) << c.text.substr(0, 60);
      EXPECT_EQ(m.message(), c.error);
    }
  }
  EXPECT_EQ(shellkit::parse_command_message(std::string(shellkit::max_command_message_bytes + 1, ' ')).message(),
            "command message too large");
}

TEST(CommandMessage, SplitsPluginIdentifiers) {
  auto p = shellkit::split_plugin_identifier("plugin:ormi-notify|notify");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->plugin, "ormi-notify");
  EXPECT_EQ(p->command, "notify");
  auto nested = shellkit::split_plugin_identifier("plugin:a|b|c");
  EXPECT_EQ(nested->plugin, "a");
  EXPECT_EQ(nested->command, "b|c");
  EXPECT_EQ(shellkit::split_plugin_identifier("plugin:solo")->command, "");
  EXPECT_FALSE(shellkit::split_plugin_identifier("open_in_browser"));
  EXPECT_FALSE(shellkit::split_plugin_identifier("Plugin:x|y"));
}

}  // namespace

// ---------------------------------------------------------------- bounded JSON

TEST(JsonRead, NestingIsBoundedBeforeParsing) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::string(128, '[') + std::string(128, ']'), true, ""},
      {std::string(129, '[') + std::string(129, ']'), false, "nested too deeply"},
      {"{\"a\":\"[[[[[[[[[[[[[[[[[[[[[[\\\"[[[[[\"}", true, ""},  // brackets inside strings do not count
      {std::string(1000000, '['), false, "nested too deeply"},
      {"{\"a\":", false, "malformed"},
  };
  for (const auto& c : cases) {
    auto r = shellkit::read_json(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text.substr(0, 40);
    if (!r) {
      EXPECT_EQ(r.message(), c.error);
    }
    auto o = shellkit::read_ordered_json(c.text);
    EXPECT_EQ(bool(o), c.ok);
  }
  EXPECT_EQ(shellkit::read_json("[1]", {.max_bytes = 2}).message(), "too large");
}
