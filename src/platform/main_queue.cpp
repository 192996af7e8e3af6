#include "platform/main_queue.hpp"

#include <glib.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <string>

namespace shellkit {

struct MainQueue::State {
  std::mutex lock;
  std::deque<std::function<void()>> pending;
  std::set<std::string, std::less<>> coalesced;  // keys of coalesced work still waiting
  bool scheduled = false;
  bool closed = false;
};

namespace {

using StatePtr = std::shared_ptr<MainQueue::State>;

// How long one turn of the queue may run before the main loop gets to input,
// layout and drawing again.
constexpr std::chrono::microseconds slice{4000};

void release(gpointer data) { delete static_cast<StatePtr*>(data); }
gboolean drain(gpointer data);

// Called with the lock held.
void schedule(const StatePtr& state, gint priority) {
  state->scheduled = true;
  g_idle_add_full(priority, drain, new StatePtr(state), release);
}

gboolean drain(gpointer data) {
  const StatePtr& state = *static_cast<StatePtr*>(data);
  const auto end = std::chrono::steady_clock::now() + slice;
  std::size_t count;
  {
    std::lock_guard lk(state->lock);
    // Work posted while this turn runs waits for the next one, as does what
    // the slice leaves; the order stays the order posted.
    count = state->pending.size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::function<void()> fn;
    {
      std::lock_guard lk(state->lock);
      if (state->closed || state->pending.empty()) break;
      fn = std::move(state->pending.front());
      state->pending.pop_front();
    }
    fn();
    if (std::chrono::steady_clock::now() >= end) break;
  }
  std::lock_guard lk(state->lock);
  state->scheduled = false;
  // What is left runs at a lower priority than drawing and input, so that a
  // flood of posted work cannot freeze the windows.
  if (!state->closed && !state->pending.empty()) schedule(state, G_PRIORITY_DEFAULT_IDLE);
  return G_SOURCE_REMOVE;
}

}  // namespace

MainQueue::MainQueue() : state_(std::make_shared<State>()), main_thread_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() { close(); }

bool MainQueue::post(std::function<void()> fn) {
  std::lock_guard lk(state_->lock);
  if (state_->closed) return false;
  state_->pending.push_back(std::move(fn));
  if (!state_->scheduled) schedule(state_, G_PRIORITY_DEFAULT);
  return true;
}

bool MainQueue::post_coalesced(std::string_view key, std::function<void()> fn) {
  std::lock_guard lk(state_->lock);
  if (state_->closed) return false;
  if (!state_->coalesced.emplace(key).second) return true;  // the waiting one will do
  state_->pending.push_back([state = std::weak_ptr<State>(state_), key = std::string(key), fn = std::move(fn)] {
    if (auto s = state.lock()) {
      std::lock_guard lk(s->lock);
      s->coalesced.erase(key);
    }
    fn();
  });
  if (!state_->scheduled) schedule(state_, G_PRIORITY_DEFAULT);
  return true;
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lk(state_->lock);
  state_->closed = true;
  dropped.swap(state_->pending);
  state_->coalesced.clear();
}

}  // namespace shellkit
