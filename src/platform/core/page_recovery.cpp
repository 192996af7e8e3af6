/*
 * Counts recent events in sliding windows of times, oldest first, dropping entries a full window
 * old before each count.
 */
#include "platform/core/page_recovery.hpp"

namespace shellkit {

RecoveryStep CrashHistory::on_death(Clock::time_point now) {
  while (!deaths_.empty() && now - deaths_.front() >= window) deaths_.pop_front();
  deaths_.push_back(now);
  const auto count = static_cast<int>(deaths_.size());
  RecoveryStep step;
  step.first_page = count >= give_up_after;
  if (count >= back_off_after) step.delay = backoff;
  return step;
}

bool RateGate::admit(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= period_) recent_.pop_front();
  // A refused event is not recorded, so it does not prolong the refusal.
  if (static_cast<int>(recent_.size()) >= max_) return false;
  recent_.push_back(now);
  return true;
}

}  // namespace shellkit
