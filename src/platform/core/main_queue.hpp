// Posting work to the main loop from any thread. Posted functions run on the
// thread that owns the GLib main context, one after another, in the order posted.
// The queue runs in turns of a few milliseconds; what a turn leaves waits until
// the main loop has dispatched input and drawing, so a flood of posted work
// slows itself down instead of freezing the windows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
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
  // The same, except that while work posted under `key` still waits to run,
  // posting more under that key adds nothing (the waiting work stands for it).
  // Work that is already running does not count: a post from inside it queues
  // anew. With a `spacing`, work under `key` starts at most once per spacing:
  // a post sooner after the last start joins the queue when the spacing is over.
  bool post_coalesced(std::string_view key, std::function<void()> fn,
                      std::chrono::milliseconds spacing = std::chrono::milliseconds(0));
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Stops accepting work and drops what has not run yet.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread::id main_thread_;
};

}  // namespace shellkit
