// The sequencing of a window's page through death, failed loads and hangs:
// the window feeds in what the engine and the user did (PageEvent) and carries
// out what comes back (PageAction). Toolkit-free, so every sequence can be
// tested as a table.
//
// - A web process that ends takes the page with it: the page is loaded again
//   (CrashHistory decides when and which page), and a reload that fails counts
//   as another death.
// - A main-frame load that fails shows an error page for the failed address
//   and tries that address again by itself, at once when the network comes
//   back and otherwise after a growing pause.
// - A page that does not answer while input waits on it is "hung" only while
//   no dialog that its web process waits on is open; after `hang_limit` of
//   that the user is asked whether to wait or reload. Nothing is ended without
//   that answer.
// While the page is not shown (dead, failed, hung, or the page itself says it
// cannot reach its content) the window carries its title bar.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/core/page_recovery.hpp"

namespace shellkit {

// Why a main-frame load failed, as far as the user can do something about it.
enum class LoadFailure {
  cancelled,    // the page or the user stopped it, or it turned into a download: no failure
  network,      // no connection, no name, refused, timed out...
  certificate,  // the server's certificate was not accepted
  other,
};

struct PageEvent {
  enum class Kind {
    process_ended,   // the web process is gone; `uri` is the address the view still names
    load_committed,
    load_finished,
    load_failed,     // `uri` failed with `failure`
    reload_due,      // the pause before a scheduled reload is over
    retry_due,       // the pause before an automatic retry of a failed address is over
    network_back,    // the network became available
    unresponsive,    // the engine reports the page unresponsive; `dialog_open`
    hang_tick,       // one `PageState::tick` passed while unresponsive; `dialog_open`
    responsive,
    wait_chosen,     // the user answered the question with "Wait"
    reload_chosen,   // ... with "Reload"
    question_gone,   // the question went away without an answer (window hidden, closed)
    offline_shown,   // the page says it cannot reach its content
  };
  Kind kind;
  std::string uri;
  LoadFailure failure = LoadFailure::other;
  bool dialog_open = false;  // a dialog the page's web process waits on is open
  CrashHistory::Clock::time_point now{};
};

struct PageAction {
  std::optional<std::string> load;       // load this address...
  std::chrono::milliseconds load_delay{0};  // ...after this pause (then feed reload_due)
  // Show the error page for this failed address; retry it after `retry_in`
  // (then feed retry_due).
  std::optional<std::string> error_page;
  LoadFailure error_reason = LoadFailure::other;
  std::chrono::milliseconds retry_in{0};
  bool let_engine_show_error = false;    // no error page of our own: the engine shows its one
  bool ask = false;                      // show the "not responding" question
  bool close_question = false;
  bool end_process = false;              // end the web process (which then ends: process_ended)
  bool count_hang = false;               // feed hang_tick every `tick` from now on
  bool stop_hang_count = false;
  bool cancel_timers = false;            // a scheduled reload or retry no longer applies
};

class PageState {
 public:
  static constexpr std::chrono::seconds tick{1};
  static constexpr std::chrono::milliseconds failed_reload_pause{1000};
  static constexpr std::chrono::seconds first_retry{2};
  static constexpr std::chrono::seconds longest_retry{60};

  // `first_page`: the page the window was created with, where it starts over.
  // `own_error_page`: whether the window shows an error page of its own (else
  // the engine's). `hang_limit`: how long a page may hang before the user is asked.
  PageState(std::string first_page, bool own_error_page, std::chrono::seconds hang_limit);

  PageAction on(const PageEvent& event);

  // Whether the page is shown: not dead, not failed, not hung, not offline.
  bool page_shown() const { return !dead_ && !failed_ && !hung_ && !offline_; }
  bool asking() const { return asking_; }
  const std::string& first_page() const { return first_page_; }

 private:
  PageAction process_ended(const PageEvent& e);
  PageAction load_failed(const PageEvent& e);
  PageAction hang_tick(const PageEvent& e);
  PageAction show_error(const std::string& uri, LoadFailure why);
  void clear_hang(PageAction& a);

  std::string first_page_;
  bool own_error_page_;
  int hang_limit_ticks_;

  bool dead_ = false;             // the process died; its reload has not finished
  bool failed_ = false;           // a failed load's error page shows (or is coming)
  bool hung_ = false;             // unresponsive with no dialog open
  bool offline_ = false;          // the page said so; until the next document
  bool unresponsive_ = false;     // as the engine last reported
  bool asking_ = false;
  bool error_page_pending_ = false;  // the error page for a failed load is being loaded
  bool showing_error_page_ = false;
  bool reload_pending_ = false;   // a reload waits out its pause
  int hung_ticks_ = 0;
  std::string reload_uri_;        // the address being brought back after a death
  std::string failed_uri_;        // the address the error page stands for
  std::chrono::milliseconds retry_pause_{first_retry};
  CrashHistory crashes_;
};

}  // namespace shellkit
