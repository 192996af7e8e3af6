// The asynchronous runtime: a small pool of worker threads for commands that
// must not run on the main thread. It grows on demand up to a limit, so one
// long-running task (a download) never starves the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace shellkit {

class Workers {
 public:
  explicit Workers(std::size_t max_threads = 16);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `task` on a worker thread. Tasks start in the order spawned.
  void spawn(std::function<void()> task);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shellkit
