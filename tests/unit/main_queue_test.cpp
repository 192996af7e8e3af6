// The main queue: order, coalesced work, and turns that leave room for the
// main loop's other sources.
#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/main_queue.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the default main context until `done` or a generous bound.
template <class Done>
void iterate_until(Done done) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
}

TEST(MainQueue, RunsEverythingInTheOrderPostedFromAnyThread) {
  shellkit::MainQueue queue;
  std::vector<int> ran;
  std::thread poster([&] {
    for (int i = 0; i < 20000; ++i) queue.post([&ran, i] { ran.push_back(i); });
  });
  poster.join();
  iterate_until([&] { return ran.size() == 20000; });
  ASSERT_EQ(ran.size(), 20000u);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(ran[i], i);
}

TEST(MainQueue, CoalescedWorkStandsForLaterPostsUntilItRuns) {
  shellkit::MainQueue queue;
  std::vector<char> ran;
  queue.post([&] { ran.push_back('a'); });
  for (int i = 0; i < 100; ++i) queue.post_coalesced("raise", [&] { ran.push_back('R'); });
  queue.post([&] { ran.push_back('b'); });
  queue.post_coalesced("raise", [&] { ran.push_back('X'); });  // the waiting one stands for it
  queue.post_coalesced("other", [&] { ran.push_back('o'); });
  iterate_until([&] { return ran.size() == 4; });
  EXPECT_EQ(ran, (std::vector<char>{'a', 'R', 'b', 'o'}));
  // Once it has run, the key is free again, also from inside the work itself.
  queue.post_coalesced("raise", [&] {
    ran.push_back('S');
    queue.post_coalesced("raise", [&] { ran.push_back('T'); });
  });
  iterate_until([&] { return ran.size() == 6; });
  EXPECT_EQ(ran, (std::vector<char>{'a', 'R', 'b', 'o', 'S', 'T'}));
}

TEST(MainQueue, SpacedWorkStartsAtMostOncePerSpacing) {
  shellkit::MainQueue queue;
  struct Case {
    std::chrono::milliseconds spacing;
    int expected_after_a_moment;  // of the second burst, after a few turns of the loop
  };
  for (const Case c : {Case{20ms, 1}, Case{10000ms, 0}}) {
    const std::string key = "raise-" + std::to_string(c.spacing.count());
    int first = 0, second = 0;
    queue.post_coalesced(key, [&] { ++first; }, c.spacing);
    iterate_until([&] { return first == 1; });
    // A burst right after it: coalesced into one, held back by the spacing.
    for (int i = 0; i < 50; ++i) queue.post_coalesced(key, [&] { ++second; }, c.spacing);
    if (c.expected_after_a_moment == 0) {
      for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
      EXPECT_EQ(second, 0) << "ran before the spacing was over";
      queue.close();  // what still waits is dropped
    } else {
      iterate_until([&] { return second > 0; });
      for (int i = 0; i < 100; ++i) g_main_context_iteration(nullptr, FALSE);
      EXPECT_EQ(second, 1);
    }
    EXPECT_EQ(first, 1);
  }
}

TEST(MainQueue, AFloodOfWorkLeavesTurnsToDrawing) {
  shellkit::MainQueue queue;
  constexpr int flood = 2000;
  int ran = 0;
  int ran_when_drawn = -1;
  for (int i = 0; i < flood; ++i) {
    queue.post([&] {
      ++ran;
      std::this_thread::sleep_for(100us);
    });
  }
  // A source at the toolkit's drawing priority, ready at once.
  g_timeout_add_full(
      G_PRIORITY_HIGH_IDLE + 20, 0,
      [](gpointer data) -> gboolean {
        auto* probe = static_cast<std::pair<int*, int*>*>(data);
        *probe->second = *probe->first;
        return G_SOURCE_REMOVE;
      },
      new std::pair<int*, int*>(&ran, &ran_when_drawn),
      [](gpointer data) { delete static_cast<std::pair<int*, int*>*>(data); });
  iterate_until([&] { return ran == flood && ran_when_drawn >= 0; });
  EXPECT_EQ(ran, flood);
  ASSERT_GE(ran_when_drawn, 0);
  EXPECT_LT(ran_when_drawn, flood) << "drawing waited for the whole flood";
}

TEST(MainQueue, ABusySourceBelowItCannotStarveIt) {
  shellkit::MainQueue queue;
  // Always ready, at a priority between the queue's busy turns and its first.
  guint busy = g_idle_add_full(
      G_PRIORITY_HIGH_IDLE, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  int ran = 0;
  std::function<void()> next = [&] {
    if (++ran < 20) queue.post(next);  // a stream: each turn posts the next
  };
  queue.post(next);
  iterate_until([&] { return ran == 20; });
  g_source_remove(busy);
  EXPECT_EQ(ran, 20);
}

TEST(MainQueue, NothingRunsOnceClosed) {
  shellkit::MainQueue queue;
  int ran = 0;
  EXPECT_TRUE(queue.post([&] { ++ran; }));
  EXPECT_TRUE(queue.post_coalesced("k", [&] { ++ran; }));
  queue.close();
  EXPECT_FALSE(queue.post([&] { ++ran; }));
  EXPECT_FALSE(queue.post_coalesced("k", [&] { ++ran; }));
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ran, 0);
}

}  // namespace
