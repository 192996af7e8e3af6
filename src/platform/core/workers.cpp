#include "platform/core/workers.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/log.hpp"

namespace shellkit {

struct Workers::State {
  struct Queued {
    std::uint64_t seq;
    std::function<void()> task;
  };
  struct Class {
    std::deque<Queued> queue;
    std::size_t running = 0;
    std::size_t limit = 0;
  };

  std::mutex lock;
  std::condition_variable wake;
  std::map<std::string, Class, std::less<>> classes;  // names come from the application, not from outside
  std::uint64_t next_seq = 0;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t woken = 0;  // idle threads told to look for work that have not looked yet
  std::size_t running = 0;
  std::size_t max_threads = 0;
  std::size_t default_limit = 0;
  bool stopping = false;

  Class& of(std::string_view name) {
    auto it = classes.find(name);
    if (it == classes.end()) it = classes.emplace(std::string(name), Class{{}, 0, default_limit}).first;
    return it->second;
  }

  bool may_start(const Class& c) const {
    if (c.queue.empty() || c.running >= c.limit) return false;
    return running < max_threads || c.running == 0;
  }

  // The class whose next task is the oldest of those that may start now.
  Class* next_startable() {
    Class* best = nullptr;
    for (auto& [name, c] : classes) {
      if (may_start(c) && (!best || c.queue.front().seq < best->queue.front().seq)) best = &c;
    }
    return best;
  }
};

namespace {

// Whatever a task throws ends that task, never the process or the worker.
void run_task(const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    try { log::error(std::string("a worker task failed: ") + e.what()); } catch (...) {}
  } catch (...) {
    try { log::error("a worker task failed"); } catch (...) {}
  }
}

void worker_loop(std::shared_ptr<Workers::State> s) {
  std::unique_lock lk(s->lock);
  for (;;) {
    // A pool that has gone starts nothing more: what is still queued would run
    // against an owner that no longer exists.
    Workers::State::Class* c = s->stopping ? nullptr : s->next_startable();
    if (!c) {
      if (s->stopping) break;
      ++s->idle;
      s->wake.wait(lk, [&] { return s->stopping || s->next_startable() != nullptr; });
      --s->idle;
      if (s->woken > 0) --s->woken;
      continue;
    }
    auto task = std::move(c->queue.front().task);
    c->queue.pop_front();
    ++c->running;
    ++s->running;
    lk.unlock();
    run_task(task);
    task = nullptr;
    lk.lock();
    --c->running;
    --s->running;
  }
  --s->threads;
}

}  // namespace

Workers::Workers(std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->default_limit = state_->max_threads > 1 ? state_->max_threads / 2 : 1;
}

Workers::~Workers() {
  // Workers are detached: a task blocked on the network must not hold up the
  // exit of the process. They keep the shared state alive themselves.
  std::lock_guard lk(state_->lock);
  state_->stopping = true;
  state_->wake.notify_all();
}

void Workers::spawn(std::function<void()> task) { spawn(std::string_view(), std::move(task)); }

void Workers::spawn(std::string_view work_class, std::function<void()> task) {
  std::lock_guard lk(state_->lock);
  if (state_->stopping) return;
  State::Class& c = state_->of(work_class);
  c.queue.push_back({state_->next_seq++, std::move(task)});
  if (!state_->may_start(c)) return;  // a thread of this class, or one that frees the pool, takes it later
  if (state_->idle > state_->woken) {
    ++state_->woken;
    state_->wake.notify_one();
    return;
  }
  try {
    std::thread(worker_loop, state_).detach();
    ++state_->threads;
  } catch (const std::system_error& e) {
    // No new thread: the task waits for a running one.
    log::error(std::string("no worker thread: ") + e.what());
  }
}

void Workers::set_limit(std::string_view work_class, std::size_t limit) {
  std::lock_guard lk(state_->lock);
  state_->of(work_class).limit = std::clamp<std::size_t>(limit, 1, state_->max_threads);
  state_->wake.notify_all();
}

std::size_t Workers::limit(std::string_view work_class) const {
  std::lock_guard lk(state_->lock);
  auto it = state_->classes.find(work_class);
  return it == state_->classes.end() ? state_->default_limit : it->second.limit;
}

}  // namespace shellkit
