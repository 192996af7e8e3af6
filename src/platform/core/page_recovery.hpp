// What a window does when its web process has ended: reload the page it
// showed, or, when that page keeps dying, fall back to the application's first
// page. Toolkit-free so the rule can be tested on its own.
#pragma once

#include <chrono>
#include <deque>

namespace shellkit {

struct RecoveryStep {
  bool first_page = false;               // load the window's first page instead of the last one
  std::chrono::milliseconds delay{0};    // wait this long before loading
};

class CrashHistory {
 public:
  using Clock = std::chrono::steady_clock;
  // Deaths within `window` that make the window give up on its page.
  static constexpr int give_up_after = 3;
  static constexpr std::chrono::seconds window{60};
  // From this many deaths within `window` on, each reload waits `backoff`, so a
  // web process that can never start does not spin.
  static constexpr int back_off_after = 6;
  static constexpr std::chrono::seconds backoff{5};

  RecoveryStep on_death(Clock::time_point now);

 private:
  std::deque<Clock::time_point> deaths_;
};

// Admits at most `max_count` events per `period`: a page cannot turn one
// click into a thousand external launches.
class RateGate {
 public:
  using Clock = std::chrono::steady_clock;
  RateGate(int max_count, std::chrono::milliseconds period) : max_(max_count), period_(period) {}
  bool admit(Clock::time_point now);

 private:
  int max_;
  std::chrono::milliseconds period_;
  std::deque<Clock::time_point> recent_;
};

}  // namespace shellkit
