#include "platform/core/main_queue.hpp"

#include <glib.h>

#include <chrono>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace shellkit {

struct MainQueue::State {
  std::mutex lock;
  std::deque<std::function<void()>> pending;
  std::set<std::string, std::less<>> coalesced;  // keys of coalesced work still waiting
  // When work under a key last started (keys with a spacing only).
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_run;
  bool scheduled = false;
  bool closed = false;
  // Until then the queue counts as busy: work keeps coming, and its turns let
  // drawing and input go first.
  std::chrono::steady_clock::time_point busy_until{};
  // The sources of the next turn (main context; either may start it).
  guint turn_source = 0;
  guint guard_source = 0;
};

namespace {

using StatePtr = std::shared_ptr<MainQueue::State>;

// How long one turn of the queue may run before the main loop gets to input,
// layout and drawing again.
constexpr std::chrono::microseconds slice{4000};
// Work posted this soon after a turn is part of a stream: its turn waits for
// the main loop's other sources (a peer flooding the shell must not starve them).
constexpr std::chrono::milliseconds streak{10};
// ... but not for longer than this, so that busy sources cannot starve the queue.
constexpr guint guard_ms = 50;

void release(gpointer data) { delete static_cast<StatePtr*>(data); }
gboolean drain(gpointer data);

// Called with the lock held. A queue that has been idle runs at once, ahead of
// drawing; a busy one (work left over, or work streaming in) after drawing and
// input, or when the guard runs out, whichever comes first.
void schedule(const StatePtr& state) {
  state->scheduled = true;
  const bool busy = std::chrono::steady_clock::now() < state->busy_until;
  state->turn_source =
      g_idle_add_full(busy ? G_PRIORITY_DEFAULT_IDLE : G_PRIORITY_DEFAULT, drain, new StatePtr(state), release);
  state->guard_source = busy ? g_timeout_add_full(G_PRIORITY_DEFAULT, guard_ms, drain, new StatePtr(state), release) : 0;
}

gboolean drain(gpointer data) {
  const StatePtr& state = *static_cast<StatePtr*>(data);
  const auto end = std::chrono::steady_clock::now() + slice;
  std::size_t count;
  {
    std::lock_guard lk(state->lock);
    // Whichever of the turn's sources comes first runs it; the other goes.
    const guint self = g_source_get_id(g_main_current_source());
    if (self != state->turn_source && self != state->guard_source) return G_SOURCE_REMOVE;
    const guint other = self == state->turn_source ? state->guard_source : state->turn_source;
    if (other != 0) g_source_remove(other);
    state->turn_source = state->guard_source = 0;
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
  state->busy_until = std::chrono::steady_clock::now() + streak;
  if (!state->closed && !state->pending.empty()) schedule(state);
  return G_SOURCE_REMOVE;
}

}  // namespace

MainQueue::MainQueue() : state_(std::make_shared<State>()), main_thread_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() { close(); }

bool MainQueue::post(std::function<void()> fn) {
  std::lock_guard lk(state_->lock);
  if (state_->closed) return false;
  state_->pending.push_back(std::move(fn));
  if (!state_->scheduled) schedule(state_);
  return true;
}

bool MainQueue::post_coalesced(std::string_view key, std::function<void()> fn, std::chrono::milliseconds spacing) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard lk(state_->lock);
  if (state_->closed) return false;
  if (!state_->coalesced.emplace(key).second) return true;  // the waiting one will do
  auto work = [state = std::weak_ptr<State>(state_), key = std::string(key), spaced = spacing.count() > 0,
               fn = std::move(fn)] {
    if (auto s = state.lock()) {
      std::lock_guard lk(s->lock);
      s->coalesced.erase(key);
      if (spaced) s->last_run[key] = Clock::now();
    }
    fn();
  };
  Clock::duration wait{};
  if (auto last = state_->last_run.find(key); last != state_->last_run.end()) wait = last->second + spacing - Clock::now();
  if (wait <= Clock::duration::zero()) {
    state_->pending.push_back(std::move(work));
    if (!state_->scheduled) schedule(state_);
    return true;
  }
  // Too soon after the last run: it joins the queue once the spacing is over.
  struct Later {
    StatePtr state;
    std::function<void()> work;
  };
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::min<long long>(ms, G_MAXINT)),
      [](gpointer data) -> gboolean {
        auto& later = *static_cast<Later*>(data);
        std::lock_guard lk(later.state->lock);
        if (later.state->closed) return G_SOURCE_REMOVE;
        later.state->pending.push_back(std::move(later.work));
        if (!later.state->scheduled) schedule(later.state);
        return G_SOURCE_REMOVE;
      },
      new Later{state_, std::move(work)}, [](gpointer data) { delete static_cast<Later*>(data); });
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
