// The worker pool's work classes: caps per class, order within a class, and
// that no class can take every worker from the others.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <atomic>
#include <memory>

#include "platform/core/workers.hpp"

namespace {

using namespace std::chrono_literals;

// Tasks that block until released, counting how many of each class run at once.
class Gate {
 public:
  // The pool's threads are detached and outlive it: let every blocked task
  // finish before the gate they wait on goes away.
  ~Gate() {
    std::unique_lock lk(m_);
    open_ = true;
    cv_.notify_all();
    // Waiting releases the mutex, which the woken blockers need to finish. The time limit keeps a
    // stuck task from hanging the whole run.
    cv_.wait_for(lk, 10s, [&] { return inside_ == 0; });
  }

  std::function<void()> blocker(const std::string& cls) {
    return [this, cls] {
      std::unique_lock lk(m_);
      ++inside_;
      auto& now = running_[cls];
      ++now;
      peak_[cls] = std::max(peak_[cls], now);
      cv_.notify_all();
      // The wait gives up the mutex, so other blockers can enter and be counted while this one
      // holds its worker.
      cv_.wait(lk, [&] { return open_; });
      --running_[cls];
      ++done_;
      // The count drops and the notification goes out with the mutex held, so the destructor
      // cannot wake between the two and let the gate go.
      --inside_;
      cv_.notify_all();
    };
  }
  std::function<void()> marker(int value) {
    // A marker does not wait for the gate to open, so it finishes as soon as a worker takes it,
    // even while blockers hold theirs.
    return [this, value] {
      std::lock_guard lk(m_);
      order_.push_back(value);
      ++done_;
      cv_.notify_all();
    };
  }
  bool wait_running(const std::string& cls, int n) {
    std::unique_lock lk(m_);
    // This waits for an exact count, which a class running too many tasks could pass through; the
    // peak is what reveals that.
    return cv_.wait_for(lk, 10s, [&] { return running_[cls] == n; });
  }
  bool wait_done(int n) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 10s, [&] { return done_ >= n; });
  }
  void open() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }
  int peak(const std::string& cls) {
    std::lock_guard lk(m_);
    return peak_[cls];
  }
  std::vector<int> order() {
    std::lock_guard lk(m_);
    return order_;
  }
 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, int> running_, peak_;
  std::vector<int> order_;
  int done_ = 0;
  bool open_ = false;
  int inside_ = 0;  // blockers that have started and not yet returned
};

TEST(WorkClasses, AClassFullOfBlockedTasksLeavesWorkersForTheOthers) {
  struct Case {
    const char* name;
    std::size_t pool;
    std::size_t cap;  // 0: the default cap
    int blocked;
    int expected_peak;
  };
  // With 40 tasks and a pool of 16, 8 run and 32 stay queued. In the last two cases the blocked
  // class alone reaches the pool's size, and the markers must still run.
  const Case cases[] = {
      {"default cap is half the pool", 16, 0, 40, 8},
      {"a cap of one", 16, 1, 10, 1},
      {"a cap as large as the pool", 4, 4, 10, 4},
      {"a pool of one", 1, 0, 5, 1},
  };
  for (const auto& c : cases) {
    // The gate is declared before the pool, so the pool is destroyed first and starts no more
    // queued blockers while the gate waits for the running ones.
    Gate gate;
    shellkit::Workers workers(c.pool);
    if (c.cap) workers.set_limit("downloads", c.cap);
    for (int i = 0; i < c.blocked; ++i) workers.spawn("downloads", gate.blocker("downloads"));
    ASSERT_TRUE(gate.wait_running("downloads", c.expected_peak)) << c.name;
    // Another class still gets a worker, and so does the default class.
    workers.spawn("windows", gate.marker(1));
    workers.spawn(gate.marker(2));
    // No blocker can finish before the gate opens, so these two completions are the markers.
    EXPECT_TRUE(gate.wait_done(2)) << c.name << ": another class was starved";
    EXPECT_EQ(gate.peak("downloads"), c.expected_peak) << c.name;
    gate.open();
    EXPECT_TRUE(gate.wait_done(c.blocked + 2)) << c.name;
    // Checked again because opening the gate lets the queued tasks through, and the cap has to
    // hold while they drain.
    EXPECT_EQ(gate.peak("downloads"), c.expected_peak) << c.name;
  }
}

TEST(WorkClasses, ManyBlockedClassesStillLeaveRoomForANewOne) {
  Gate gate;
  shellkit::Workers workers(4);
  const std::vector<std::string> classes = {"a", "b", "c", "d", "e", "f"};
  for (const auto& cls : classes) {
    for (int i = 0; i < 3; ++i) workers.spawn(cls, gate.blocker(cls));
  }
  // The default cap for a pool of 4 is 2, so "a" and "b" take 2 + 2 = 4 workers. Each later class
  // still gets one, though the pool's size is already used up.
  for (const auto& cls : classes) ASSERT_TRUE(gate.wait_running(cls, cls < "c" ? 2 : 1)) << cls;
  workers.spawn("late", gate.marker(7));
  EXPECT_TRUE(gate.wait_done(1));
  EXPECT_EQ(gate.order(), std::vector<int>{7});
}

TEST(WorkClasses, TasksOfAClassStartInTheOrderSpawned) {
  Gate gate;
  shellkit::Workers workers(8);
  workers.set_limit("ordered", 1);
  EXPECT_EQ(workers.limit("ordered"), 1u);
  EXPECT_EQ(workers.limit("other"), 4u);
  std::vector<int> expected;
  // With eight workers, two of these tasks running at once could record their numbers out of
  // order; the cap of one prevents that.
  for (int i = 0; i < 200; ++i) {
    workers.spawn("ordered", gate.marker(i));
    expected.push_back(i);
  }
  ASSERT_TRUE(gate.wait_done(200));
  EXPECT_EQ(gate.order(), expected);
}

TEST(WorkClasses, ATaskThatThrowsLeavesThePoolWorking) {
  Gate gate;
  shellkit::Workers workers(1);
  workers.spawn([] { throw std::runtime_error("boom"); });
  // An int is not a std::exception, so a handler for that type alone would let it escape the
  // thread and end the process.
  workers.spawn([] { throw 5; });
  workers.spawn(gate.marker(1));
  EXPECT_TRUE(gate.wait_done(1));
}

TEST(WorkClasses, APoolThatHasGoneStartsNoQueuedTask) {
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false, finished = false;
  // The queued task holds a share of this flag, so the use count shows when the task itself has
  // been destroyed, run or not.
  auto queued_ran = std::make_shared<std::atomic<bool>>(false);
  {
    shellkit::Workers workers(1);
    workers.spawn("one", [&] {
      std::unique_lock lk(m);
      started = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      finished = true;
      cv.notify_all();
    });
    workers.spawn("one", [queued_ran] { queued_ran->store(true); });
    std::unique_lock lk(m);
    // Leaving the block frees the lock first and then destroys the pool while its task is still
    // blocked. The release comes only afterwards, so the pool's destructor must not wait for
    // running tasks.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return started; }));
  }
  {
    std::unique_lock lk(m);
    release = true;
    cv.notify_all();
    // The running task refers to this test's local variables, so it has to finish before they go
    // out of scope.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return finished; }));
  }
  // The queued task goes with the pool's state, once its last thread has looked for more work and ended.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (queued_ran.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(queued_ran.use_count(), 1);
  EXPECT_FALSE(queued_ran->load());
}

}  // namespace
