/*
 * Turns each event into changes of flags and a PageAction; loading, waiting and timers are left to
 * the caller. Two addresses steer the recovery: reload_uri_ is the one being brought back after a
 * death, failed_uri_ the one retried from the error page. Both are forgotten when a load finishes
 * with no error page or delayed reload in play. The hang state runs alongside and is reset by a
 * commit, a responsive report or a death.
 */
#include "platform/core/page_state.hpp"

#include <algorithm>

namespace shellkit {

// The hang limit becomes a number of ticks, at least one, so a limit of zero asks on the first
// tick without a dialog.
PageState::PageState(std::string first_page, bool own_error_page, std::chrono::seconds hang_limit)
    : first_page_(std::move(first_page)),
      own_error_page_(own_error_page),
      hang_limit_ticks_(std::max<int>(1, static_cast<int>(hang_limit / tick))) {}

PageAction PageState::on(const PageEvent& e) {
  PageAction a;
  switch (e.kind) {
    case PageEvent::Kind::process_ended:
      return process_ended(e);
    case PageEvent::Kind::load_committed:
      // The first commit after a failure is taken for the error page, and the one after that for a
      // real document again.
      showing_error_page_ = error_page_pending_;
      error_page_pending_ = false;
      offline_ = false;
      // A document committed: the web process answers.
      clear_hang(a);
      return a;
    case PageEvent::Kind::load_finished:
      // The failed load itself also finishes; its error page follows, or a
      // reload is scheduled.
      if (error_page_pending_ || showing_error_page_ || reload_pending_) return a;
      reload_uri_.clear();
      failed_uri_.clear();
      retry_pause_ = first_retry;
      dead_ = failed_ = false;
      return a;
    case PageEvent::Kind::load_failed:
      return load_failed(e);
    case PageEvent::Kind::reload_due:
      reload_pending_ = false;
      if (!reload_uri_.empty()) a.load = reload_uri_;
      return a;
    case PageEvent::Kind::retry_due:
      if (failed_ && !failed_uri_.empty()) a.load = failed_uri_;
      return a;
    case PageEvent::Kind::network_back:
      if (failed_ && !failed_uri_.empty()) {
        retry_pause_ = first_retry;
        a.cancel_timers = true;
        a.load = failed_uri_;
      }
      return a;
    case PageEvent::Kind::unresponsive:
      if (unresponsive_) return a;
      unresponsive_ = true;
      hung_ticks_ = 0;
      hung_ = !e.dialog_open;
      a.count_hang = true;
      return a;
    case PageEvent::Kind::hang_tick:
      return hang_tick(e);
    case PageEvent::Kind::responsive:
      clear_hang(a);
      return a;
    case PageEvent::Kind::wait_chosen:
    case PageEvent::Kind::question_gone:
      // Asked again after another full while.
      asking_ = false;
      hung_ticks_ = 0;
      return a;
    case PageEvent::Kind::reload_chosen:
      asking_ = false;
      hung_ticks_ = 0;
      // If the page has answered in the meantime, its process is left running.
      a.end_process = unresponsive_;
      return a;
    case PageEvent::Kind::offline_shown:
      offline_ = true;
      return a;
  }
  return a;
}

void PageState::clear_hang(PageAction& a) {
  if (unresponsive_) a.stop_hang_count = true;
  unresponsive_ = hung_ = false;
  hung_ticks_ = 0;
  if (asking_) a.close_question = true;
  asking_ = false;
}

PageAction PageState::process_ended(const PageEvent& e) {
  PageAction a;
  a.cancel_timers = true;
  clear_hang(a);
  dead_ = true;
  failed_ = offline_ = false;
  error_page_pending_ = showing_error_page_ = false;
  failed_uri_.clear();
  retry_pause_ = first_retry;
  RecoveryStep step = crashes_.on_death(e.now);
  // An address still being brought back takes precedence over the one in the event. With neither,
  // or after too many deaths, the first page is loaded.
  std::string uri = reload_uri_.empty() ? e.uri : reload_uri_;
  if (step.first_page || uri.empty()) uri = first_page_;
  reload_uri_ = uri;
  a.load = std::move(uri);
  a.load_delay = step.delay;
  // Keeps a load_finished that arrives during the pause from ending the recovery early.
  reload_pending_ = step.delay.count() > 0;
  return a;
}

PageAction PageState::load_failed(const PageEvent& e) {
  PageAction a;
  if (e.failure == LoadFailure::cancelled) return a;
  // The first page is excluded because there is nothing further to fall back to: its failure goes
  // on to the error page.
  if (dead_ && !e.uri.empty() && e.uri == reload_uri_ && reload_uri_ != first_page_) {
    // The page could not be brought back yet: that counts as another death,
    // tried again a moment later, until the first page takes over.
    RecoveryStep step = crashes_.on_death(e.now);
    reload_uri_ = step.first_page ? first_page_ : reload_uri_;
    a.cancel_timers = true;
    a.load = reload_uri_;
    a.load_delay = std::max<std::chrono::milliseconds>(step.delay, failed_reload_pause);
    reload_pending_ = true;
    return a;
  }
  failed_ = true;
  if (e.uri == reload_uri_) reload_uri_.clear();
  return show_error(e.uri, e.failure);
}

PageAction PageState::show_error(const std::string& uri, LoadFailure why) {
  PageAction a;
  a.cancel_timers = true;
  error_page_pending_ = true;
  if (!own_error_page_ || uri.empty()) {
    a.let_engine_show_error = true;
    return a;
  }
  if (uri != failed_uri_) retry_pause_ = first_retry;
  failed_uri_ = uri;
  a.error_page = uri;
  a.error_reason = why;
  a.retry_in = retry_pause_;
  // Failures of the same address are retried after 2, 4, 8, 16 and 32 seconds, then every 60,
  // since 64 is cut to longest_retry. Another address starts again at 2.
  retry_pause_ = std::min<std::chrono::milliseconds>(retry_pause_ * 2, longest_retry);
  return a;
}

PageAction PageState::hang_tick(const PageEvent& e) {
  PageAction a;
  if (!unresponsive_) {
    a.stop_hang_count = true;
    return a;
  }
  if (e.dialog_open) {
    // The page waits on the user, not the other way round.
    hung_ = false;
    hung_ticks_ = 0;
    return a;
  }
  hung_ = true;
  if (asking_) return a;
  // With a limit of 10 seconds the question comes on the tenth tick, counted afresh whenever a
  // dialog was open. While it is up, asking_ stops the count, so it is not asked twice.
  if (++hung_ticks_ >= hang_limit_ticks_) {
    asking_ = true;
    a.ask = true;
  }
  return a;
}

}  // namespace shellkit
