#include "platform/workers.hpp"

#include <exception>
#include <string>
#include <thread>

#include "platform/log.hpp"

namespace shellkit {

struct Workers::State {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = 0;
  bool stopping = false;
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
    ++s->idle;
    s->wake.wait(lk, [&] { return s->stopping || !s->queue.empty(); });
    --s->idle;
    if (s->queue.empty()) break;  // stopping
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    lk.unlock();
    run_task(task);
    task = nullptr;
    lk.lock();
  }
  --s->threads;
}

}  // namespace

Workers::Workers(std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
}

Workers::~Workers() {
  // Workers are detached: a task blocked on the network must not hold up the
  // exit of the process. They keep the shared state alive themselves.
  std::lock_guard lk(state_->lock);
  state_->stopping = true;
  state_->wake.notify_all();
}

void Workers::spawn(std::function<void()> task) {
  std::lock_guard lk(state_->lock);
  if (state_->stopping) return;
  state_->queue.push_back(std::move(task));
  if (state_->idle < state_->queue.size() && state_->threads < state_->max_threads) {
    ++state_->threads;
    std::thread(worker_loop, state_).detach();
  } else {
    state_->wake.notify_one();
  }
}

}  // namespace shellkit
