#include "platform/main_queue.hpp"

#include <glib.h>

#include <deque>
#include <mutex>

namespace shellkit {

struct MainQueue::State {
  std::mutex lock;
  std::deque<std::function<void()>> pending;
  bool scheduled = false;
  bool closed = false;
};

namespace {

using StatePtr = std::shared_ptr<MainQueue::State>;

gboolean drain(gpointer data) {
  auto& state = *static_cast<StatePtr*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lk(state->lock);
    batch.swap(state->pending);
    state->scheduled = false;
  }
  for (auto& fn : batch) {
    {
      std::lock_guard lk(state->lock);
      if (state->closed) break;
    }
    fn();
  }
  return G_SOURCE_REMOVE;
}

void release(gpointer data) { delete static_cast<StatePtr*>(data); }

}  // namespace

MainQueue::MainQueue() : state_(std::make_shared<State>()), main_thread_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() { close(); }

bool MainQueue::post(std::function<void()> fn) {
  std::lock_guard lk(state_->lock);
  if (state_->closed) return false;
  state_->pending.push_back(std::move(fn));
  if (!state_->scheduled) {
    state_->scheduled = true;
    // A batch that is being drained keeps its order: work posted meanwhile
    // lands in the next batch, which runs after it.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, new StatePtr(state_), release);
  }
  return true;
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lk(state_->lock);
  state_->closed = true;
  dropped.swap(state_->pending);
}

}  // namespace shellkit
