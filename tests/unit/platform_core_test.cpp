/*
 * Checks the pieces that carry commands from a page into the shell and events back out: bounded
 * JSON reading, command decoding, arguments, replies, the event bus and the outbox that limits
 * what is on its way to pages, along with resources and worker threads. Lambdas and a recording
 * sink take the place of real pages. One test joins the event bus to the outbox and shows that
 * room is reserved before anything is delivered. Web view ids act as owners throughout: listeners,
 * outbox bytes and resources are counted per id and go when that web view is dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/core/json_read.hpp"
#include "platform/core/bridge_message.hpp"
#include "platform/core/events.hpp"
#include "platform/core/page_outbox.hpp"
#include "platform/core/invocation.hpp"
#include "platform/resources.hpp"
#include "platform/core/workers.hpp"

namespace {

using nlohmann::json;

// The texts are compared word for word, so any rewording of a rejection fails here. A missing key
// and a value of the wrong type share the same beginning and differ after the colon.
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
  // Two layers come back: the outer one says that reading succeeded, the inner optional is empty
  // because null counts as absent.
  auto opt = shellkit::Args(with_null, "notify").optional<std::string>("channelId");
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());
}

// Records the outcome, true for resolve and false for reject, with its value. It is held by
// shared_ptr so that the test can still read it after the Reply is gone.
struct RecordingSink : shellkit::Reply::Sink {
  std::vector<std::pair<bool, json>> sent;
  void send(bool ok, json value) override { sent.emplace_back(ok, std::move(value)); }
};

TEST(Reply, FirstAnswerWinsAndDroppedRepliesReject) {
  auto sink = std::make_shared<RecordingSink>();
  {
    // The scope destroys the reply before the check, so the single entry shows two things: the
    // later reject was ignored, and the destructor adds nothing once an answer has been given.
    shellkit::Reply r(sink);
    r.resolve(1);
    r.reject("late");
  }
  ASSERT_EQ(sink->sent.size(), 1u);
  EXPECT_TRUE(sink->sent[0].first);
  { shellkit::Reply unanswered(sink); }
  // Destroying a reply that was never answered sends a rejection, so the caller is not left
  // waiting.
  ASSERT_EQ(sink->sent.size(), 2u);
  EXPECT_FALSE(sink->sent[1].first);
}

TEST(Events, NamesAndDelivery) {
  for (const char* good : {"deep-link://new-url", "a_b:c/d-e", "X9"}) EXPECT_TRUE(shellkit::valid_event_name(good));
  // The rejected names include the empty one, a letter outside ASCII and a trailing newline, which
  // a careless pattern match can let through.
  for (const char* bad : {"", "a b", "a.b", "é", "a\n"}) EXPECT_FALSE(shellkit::valid_event_name(bad)) << bad;

  std::vector<std::pair<shellkit::Channel, json>> to_pages;
  shellkit::EventBus bus([&](const shellkit::Channel& c, std::string m) { to_pages.emplace_back(c, json::parse(m)); });
  std::vector<json> heard;
  bus.listen("deep-link://new-url", [&](const json& p) { heard.push_back(p); });
  // The first number of a channel is the web view id and the second the frame; document_replaced()
  // and drop_webview() below go by them.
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
  // The count of zero needs both calls: this one removes the listener in web view 1, the next the
  // one in web view 2.
  bus.document_replaced(1, 10, 99);  // main's frame has a new document
  bus.drop_webview(2);
  EXPECT_EQ(bus.page_listener_count(), 0u);
  EXPECT_FALSE(bus.unlisten(999));
}

// unlisten_page() takes the id of the asking web view and refuses a listener that does not belong
// to it. Without that check a page could silence the shell or another window just by passing a
// different number. Removing its own listener works once; the second try reports false.
TEST(Events, APageTakesBackOnlyListenersOfItsOwnWebView) {
  shellkit::EventBus bus([](const shellkit::Channel&, std::string) {});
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
  shellkit::EventBus bus([](const shellkit::Channel&, std::string) {});
  // The bus is asked for room before every registration, and the bound is reached exactly: the
  // last allowed listener still finds room, the next does not.
  for (std::size_t i = 0; i < shellkit::EventBus::max_page_listeners; ++i) {
    ASSERT_TRUE(bus.room_for_page(1));
    bus.listen_page("x", shellkit::EventTarget::any(), {1, 10, i, 3}, "main");
  }
  EXPECT_FALSE(bus.room_for_page(1));
  EXPECT_TRUE(bus.room_for_page(2)) << "another web view has its own room";
  bus.listen("x", [](const json&) {});
  // The listeners were registered with document 3, the last number of their channel. Document 4 in
  // the same frame removes them all, which frees the whole allowance.
  bus.document_replaced(1, 10, 4);
  EXPECT_TRUE(bus.room_for_page(1)) << "a new document starts afresh";
}

TEST(PageOutbox, AdmitsEventsWithinThePageAndShellCaps) {
  using Share = shellkit::PageOutbox::Share;
  // Each entry of before is one earlier reservation, while shares is a single event that may go to
  // several pages. The limits below are 10 per page, 25 for all pages and 8 per slice. Shares of 5
  // and 6 for page 1 are refused because 11 exceeds 10; 9 for each of three pages is refused
  // because 27 exceeds 25, though no page is over its own limit.
  struct Case {
    std::vector<std::vector<Share>> before;  // reservations already on their way
    std::vector<Share> shares;
    bool admitted;
  } cases[] = {
      {{}, {{1, 10}}, true},                          // a page's whole share
      {{}, {{1, 11}}, false},                         // more than a page may have
      {{{{1, 6}}}, {{1, 4}}, true},
      {{{{1, 6}}}, {{1, 5}}, false},
      {{{{1, 6}}}, {{2, 10}}, true},                  // another page has its own share
      {{{{1, 10}}, {{2, 10}}}, {{3, 6}}, false},     // but all pages together have 25
      {{{{1, 10}}, {{2, 10}}}, {{3, 5}}, true},
      {{}, {{1, 5}, {1, 6}}, false},                  // one event's messages count together
      {{}, {{1, 5}, {2, 6}}, true},
      {{}, {{1, 9}, {2, 9}, {3, 9}}, false},          // all or none
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    shellkit::PageOutbox outbox({10, 25, 8});
    // Must succeed, or the case would start from a different fill level than its table row says.
    for (const auto& r : cases[i].before) ASSERT_TRUE(outbox.reserve(r)) << i;
    const std::size_t total = outbox.on_the_way();
    EXPECT_EQ(outbox.reserve(cases[i].shares), cases[i].admitted) << i;
    if (!cases[i].admitted) {
      EXPECT_EQ(outbox.on_the_way(), total) << i << ": a refused event counts for nothing";
    }
  }
}

TEST(PageOutbox, HandsOverBoundedSlicesInOrderAndCountsUntilTaken) {
  shellkit::PageOutbox outbox({100, 100, 8});
  // The caps of 100 play no part here; only the slice limit of 8 does.
  for (std::size_t n : {3u, 3u, 3u, 9u, 1u}) outbox.push({1, 10, n, 7}, std::string(n, 'x'));
  outbox.push({2, 20, 5, 8}, std::string(5, 'y'));
  // 3 + 3 + 3 + 9 + 1 = 19 for web view 1; the 5 of web view 2 are counted apart.
  EXPECT_EQ(outbox.on_the_way(1), 19u);
  std::vector<std::vector<std::size_t>> slices;
  std::vector<shellkit::PageOutbox::Message> handed;
  while (outbox.waiting()) {
    auto slice = outbox.take_slice();
    slices.emplace_back();
    for (auto& m : slice) {
      // The size has to be read before the message is moved away on the next line.
      slices.back().push_back(m.text.size());
      handed.push_back(std::move(m));
    }
  }
  // A slice takes messages in order while their sum stays within 8. Two of 3 make 6, and a third
  // would make 9, so it starts a new slice. The 9 is over the limit by itself and goes alone,
  // since otherwise it would block everything behind it. The last slice, 1 + 5 = 6, mixes two web
  // views.
  EXPECT_EQ(slices, (std::vector<std::vector<std::size_t>>{{3, 3}, {3}, {9}, {1, 5}}));
  // Handed over is still on its way until the page takes it.
  EXPECT_EQ(outbox.on_the_way(), 24u);
  outbox.delivered(handed[0]);
  // 19 - 3 = 16: only the page's confirmation lowers the count, not the hand-over.
  EXPECT_EQ(outbox.on_the_way(1), 16u);
  // A page that goes takes its share along; late answers for it count for nothing.
  outbox.drop_webview(1);
  // Dropping web view 1 takes its 16 away and leaves the 5 of web view 2. The late confirmation
  // that follows must not subtract 3 again.
  EXPECT_EQ(outbox.on_the_way(), 5u);
  outbox.delivered(handed[1]);
  EXPECT_EQ(outbox.on_the_way(), 5u);
  outbox.delivered(handed.back());
  EXPECT_EQ(outbox.on_the_way(), 0u);
}

TEST(Events, ABoundedEmitThatDoesNotFitIsRefusedWhole) {
  shellkit::PageOutbox outbox({64, 64, 64});
  std::vector<std::string> to_pages;
  // The bus works in two phases: the first callback is asked once with the shares of all pages and
  // may refuse, the second receives each message with the bytes already reserved for it. Bounded
  // and unbounded emits both deliver through the second.
  shellkit::EventBus bus(shellkit::EventBus::PageOutlet{
      [&](const std::vector<shellkit::PageOutbox::Share>& shares) { return outbox.reserve(shares); },
      [&](const shellkit::Channel& c, std::string m, std::size_t reserved) {
        to_pages.push_back(m);
        outbox.push_reserved(c, std::move(m), reserved);
      }});
  int heard = 0;
  bus.listen("e", [&](const json&) { ++heard; });
  bus.listen_page("e", shellkit::EventTarget::any(), {1, 10, 7, 3}, "main");
  // The last argument makes the emit bounded; left out, as further down, the event goes out
  // whatever the outbox holds.
  ASSERT_TRUE(bus.emit("e", "small", shellkit::EventTarget::any(), true));
  ASSERT_EQ(to_pages.size(), 1u);
  // The id is 2 because the shell's own listener, registered first, took a number from the same
  // sequence.
  EXPECT_EQ(json::parse(to_pages[0]), (json{{"event", "e"}, {"id", 2}, {"payload", "small"}}));
  const auto big = std::string(64, 'b');
  // The payload alone fills the cap of 64, so with the event around it the message cannot fit even
  // into an empty outbox. That heard stays at 1 shows that room is settled before the shell's own
  // listeners are called.
  auto refused = bus.emit("e", big, shellkit::EventTarget::any(), true);
  EXPECT_EQ(refused.message(), shellkit::EventBus::no_room_for_event());
  EXPECT_TRUE(refused.failed_with(shellkit::ErrorKind::no_room));
  EXPECT_EQ(heard, 1) << "nobody hears a refused event";
  EXPECT_EQ(to_pages.size(), 1u);
  // The application's own events always go.
  ASSERT_TRUE(bus.emit("e", big));
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(to_pages.size(), 2u);
}

// Looking up a resource needs the right web view and the right type; if either is wrong the result
// is empty. take() also removes the entry, so both get() and close() fail afterwards.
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

// One task holds its thread until release is set, and release is set only after the other 50 have
// finished, so the pool must get through them on its remaining threads.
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
  // A check that lets the test go on: returning here would leave the blocked task waiting for a
  // release that never comes. The wait gives up the mutex meanwhile, which finish() needs to
  // count.
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return done == 50; })) << "a blocked task starved the rest";
  // Set while the mutex is held, so the blocked task cannot miss the change between testing its
  // condition and going to sleep.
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
  // Missing or null args are accepted, an array is not. The text with a zero byte needs its length
  // of 13 spelled out, since a string built from the bare literal would end at that byte. The
  // 200000 open brackets must be turned down without exhausting the stack.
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
      // The command comes first, once.
      {R"({"args":{},"cmd":"x"})", "malformed command message"},
      {R"({"cmd":"plugin:app|version","cmd":"plugin:process|exit"})", "malformed command message"},
      {" {\n \"cmd\" :\t\"x\" , \"args\" : {} } ", nullptr},
      {R"({"cmd":"x","args":{"cmd":"y"}})", nullptr},
      {"{\"cmd\":\"" + std::string(shellkit::max_command_head_bytes, 'x') + "\"}", "malformed command message"},
  };
  for (const auto& c : cases) {
    auto m = shellkit::parse_command_message(c.text);
    if (!c.error) {
      ASSERT_TRUE(m) << c.text;
      // Holds also when args was missing or null, so handlers can look up keys without checking
      // first.
      EXPECT_TRUE(m->args.is_object());
    } else {
      ASSERT_FALSE(m) << c.text.substr(0, 60);
      EXPECT_EQ(m.message(), c.error);
    }
  }
  // One byte over the limit gets its own message. The text is nothing but blanks, which would
  // otherwise count as malformed, so the size is checked before any parsing.
  EXPECT_EQ(shellkit::parse_command_message(std::string(shellkit::max_command_message_bytes + 1, ' ')).message(),
            "command message too large");
}

TEST(CommandMessage, TheHeadNamesTheCommandWithinItsBound) {
  struct Case {
    std::string text;
    const char* identifier;  // nullptr: malformed
  };
  const std::string huge_args(8u << 20, ' ');
  const std::vector<Case> cases = {
      {R"({"cmd":"plugin:app|version","args":{}})", "plugin:app|version"},
      {"{\"cmd\":\"plugin:event|emit\",\"args\":{\"payload\":\"" + huge_args + "\"}}", "plugin:event|emit"},
      {"{\"cmd\":\"x\",\"args\":{\"a\":[[[[[[[[[[", "x"},   // the rest is not looked at
      {R"({"cmd":"a\"b\\"})", "a\"b\\"},
      {R"({"cmd":"\u0070lugin:app|version"})", "plugin:app|version"},
      {"\t{ \"cmd\" : \"x\"", "x"},
      {R"({"cmd":"x)", nullptr},
      {R"({"cmd":5})", nullptr},
      {R"({"args":{},"cmd":"x"})", nullptr},
      {R"({"\u0063md":"x"})", nullptr},
      {R"(["cmd","x"])", nullptr},
      {"{\"cmd\":\"\xff\"}", nullptr},
      {"{\"cmd\":\"" + std::string(shellkit::max_command_head_bytes, 'x') + "\"}", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto head = shellkit::read_command_head(c.text);
    if (c.identifier) {
      ASSERT_TRUE(head) << c.text.substr(0, 60);
      EXPECT_EQ(*head, c.identifier);
    } else {
      EXPECT_EQ(head.message(), "malformed command message") << c.text.substr(0, 60);
    }
  }
}

// The split is at the first bar, so "plugin:a|b|c" gives the plugin a and the command b|c. Without
// a bar the command is empty, yet the identifier still counts as a plugin's. The prefix is matched
// with its case, and anything without it gives no result.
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
  // 128 levels pass and 129 do not. The million open brackets are also malformed, yet the depth is
  // what gets reported: nesting is measured before the parser runs, so the parser never recurses
  // that far.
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
    // The reader that keeps key order has to accept and refuse the same texts as the plain one.
    auto o = shellkit::read_ordered_json(c.text);
    EXPECT_EQ(bool(o), c.ok);
  }
  // The text is 3 bytes long, one more than allowed here, and is refused although it is valid
  // JSON.
  EXPECT_EQ(shellkit::read_json("[1]", {.max_bytes = 2}).message(), "too large");
}
