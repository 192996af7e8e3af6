// Posting work to the main loop from any thread. Posted functions run on the
// thread that owns the GLib main context, one after another, in the order posted.
#pragma once

#include <functional>
#include <memory>
#include <thread>

typedef struct _GMainContext GMainContext;

namespace shellkit {

class MainQueue {
 public:
  // Must be constructed on the main thread; uses the default main context.
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Returns false when the queue has been closed (the application is exiting).
  bool post(std::function<void()> fn);
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Stops accepting work and drops what has not run yet.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread::id main_thread_;
};

}  // namespace shellkit
