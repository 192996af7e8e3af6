// The asynchronous runtime: a small pool of worker threads for commands that
// must not run on the main thread.
//
// Work comes in classes (a name; the application uses one per plugin). Each
// class has its own queue, in which tasks start in the order spawned, and a
// cap on how many of its tasks run at once, below the pool's size; the pool
// takes the oldest task whose class has room. A class with nothing running
// may always start one task, even when the pool is busy, so no class of work
// (long downloads, a bus peer that never answers) can starve another.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace shellkit {

class Workers {
 public:
  // `max_threads`: the pool's size. Classes without a cap of their own may run
  // half of it at once.
  explicit Workers(std::size_t max_threads = 16);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `task` on a worker thread, in the default class ("").
  void spawn(std::function<void()> task);
  // Runs `task` on a worker thread in `work_class`.
  void spawn(std::string_view work_class, std::function<void()> task);
  // Caps how many tasks of `work_class` run at once (at least 1, at most the
  // pool's size). Tasks already running are not affected.
  void set_limit(std::string_view work_class, std::size_t limit);
  // The cap of `work_class`.
  std::size_t limit(std::string_view work_class) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shellkit
