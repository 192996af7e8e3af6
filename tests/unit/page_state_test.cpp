// The sequencing of a window's page through deaths, failed loads and hangs,
// as tables of events and what the window is told to do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/page_state.hpp"

namespace shellkit {
namespace {

using namespace std::chrono_literals;
using K = PageEvent::Kind;

// Only the first address is given to PageState, as the page to fall back to; the other two reach
// it solely through events.
constexpr const char* first = "appshell://local/index.html";
constexpr const char* app = "https://svc.example/app";
constexpr const char* other = "https://svc.example/other";

// What an action asks for, in a few words: "load X", "load X after 1000ms",
// "error X network retry 2000ms", "engine error", "ask", "close question",
// "end process", "count", "stop count", "cancel".
std::string describe(const PageAction& a) {
  // The order of the parts is fixed by this function and says nothing about the order in which a
  // window carries them out. Expected texts must follow it, for instance "cancel" before "load".
  // An action that asks for nothing gives the empty string, which the tables use for "do nothing".
  std::vector<std::string> parts;
  if (a.cancel_timers) parts.push_back("cancel");
  if (a.close_question) parts.push_back("close question");
  if (a.stop_hang_count) parts.push_back("stop count");
  if (a.count_hang) parts.push_back("count");
  if (a.load) {
    // A zero delay is left out, so "load X" means at once.
    parts.push_back("load " + *a.load +
                    (a.load_delay.count() ? " after " + std::to_string(a.load_delay.count()) + "ms" : ""));
  }
  // The reason and the retry pause are described only along with an error page; set without one,
  // they would go unnoticed by the tables.
  if (a.error_page) {
    const char* why = a.error_reason == LoadFailure::certificate ? "certificate"
                      : a.error_reason == LoadFailure::network   ? "network"
                                                                 : "other";
    parts.push_back("error " + *a.error_page + " " + why + " retry " + std::to_string(a.retry_in.count()) + "ms");
  }
  if (a.let_engine_show_error) parts.push_back("engine error");
  if (a.ask) parts.push_back("ask");
  if (a.end_process) parts.push_back("end process");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// The steps of a case run against one PageState, so each expectation depends on the events before
// it, and inserting a step can change the later ones.
struct Step {
  PageEvent event;
  std::string action;  // describe() of the answer
  bool shown;          // page_shown() afterwards
};

// The flag own_error_page goes to the PageState constructor and decides whether a failed load
// gives "error ..." with a retry or "engine error" without one.
struct Case {
  const char* name;
  bool own_error_page;
  std::vector<Step> steps;
};

// The last field is left value-initialized. The test that depends on times sets the event's now
// itself.
PageEvent ev(K kind, std::string uri = {}, LoadFailure why = LoadFailure::other, bool dialog = false) {
  return PageEvent{kind, std::move(uri), why, dialog, {}};
}

// Ticks enough to reach a 3 s hang limit.
std::vector<Step> ticks(int n, bool dialog, const std::string& last_action, bool shown) {
  std::vector<Step> steps;
  // Only the n-th tick carries the action and the earlier ones must stay silent: ticks(3, false,
  // "ask", false) expects "", "" and then "ask". With the 3 s limit used below, one tick thus
  // stands for one second.
  for (int i = 1; i <= n; ++i) {
    steps.push_back({ev(K::hang_tick, {}, LoadFailure::other, dialog), i == n ? last_action : "", shown});
  }
  return steps;
}

std::vector<Case> cases() {
  std::vector<Case> all;
  // A fresh state counts as shown, hence true on the very first step. After a death the commit
  // alone does not bring the page back; only the finished load does.
  all.push_back({"a killed page reloads its address and is shown once it has loaded", true, {
      {ev(K::load_committed), "", true},
      {ev(K::load_finished), "", true},
      {ev(K::process_ended, app), "cancel, load " + std::string(app), false},
      {ev(K::load_committed), "", false},
      {ev(K::load_finished), "", true},
  }});
  // While recovering from a death, a failed load brings no error page but moves on as another
  // death would: the second in a row tries the same address after 1000ms, the third turns to the
  // first page. The load_finished that follows a failure belongs to the failed load and must not
  // mark the page as shown.
  all.push_back({"a reload that fails counts as a death until the first page takes over", true, {
      {ev(K::process_ended, app), "cancel, load " + std::string(app), false},
      {ev(K::load_failed, app, LoadFailure::network), "cancel, load " + std::string(app) + " after 1000ms", false},
      {ev(K::load_finished), "", false},
      {ev(K::reload_due), "load " + std::string(app), false},
      {ev(K::load_failed, app, LoadFailure::network), "cancel, load " + std::string(first) + " after 1000ms", false},
      {ev(K::reload_due), "load " + std::string(first), false},
      {ev(K::load_committed), "", false},
      {ev(K::load_finished), "", true},
  }});
  // The error page commits and finishes like any other page, so the state has to remember that
  // these events are its own and keep page_shown() false. A commit that follows retry_due without
  // a failure in between is the real page. The pause doubles with each failure: 2000, 4000, 8000.
  all.push_back({"a failed load shows the error page and retries with a growing pause", true, {
      {ev(K::load_failed, app, LoadFailure::network), "cancel, error " + std::string(app) + " network retry 2000ms", false},
      {ev(K::load_finished), "", false},  // the failed load's own end
      {ev(K::load_committed), "", false}, // the error page
      {ev(K::load_finished), "", false},
      {ev(K::retry_due), "load " + std::string(app), false},
      {ev(K::load_failed, app, LoadFailure::network), "cancel, error " + std::string(app) + " network retry 4000ms", false},
      {ev(K::load_committed), "", false},
      {ev(K::retry_due), "load " + std::string(app), false},
      {ev(K::load_failed, app, LoadFailure::network), "cancel, error " + std::string(app) + " network retry 8000ms", false},
      {ev(K::load_committed), "", false},
      // The network comes back: at once, and the pause starts small again.
      {ev(K::network_back), "cancel, load " + std::string(app), false},
      {ev(K::load_failed, app, LoadFailure::network), "cancel, error " + std::string(app) + " network retry 2000ms", false},
      {ev(K::load_committed), "", false},
      {ev(K::retry_due), "load " + std::string(app), false},
      {ev(K::load_committed), "", false},  // the service answers
      {ev(K::load_finished), "", true},
      {ev(K::retry_due), "", true},        // a late timer does nothing
      {ev(K::network_back), "", true},
  }});
  // Doubling 32000 would give 64000, so the sixth failure is cut to 60000 and the seventh stays
  // there.
  all.push_back({"the retry pause stops growing at a minute", true, [] {
      std::vector<Step> s;
      for (int ms : {2000, 4000, 8000, 16000, 32000, 60000, 60000}) {
        s.push_back({ev(K::load_failed, app, LoadFailure::network),
                     "cancel, error " + std::string(app) + " network retry " + std::to_string(ms) + "ms", false});
        s.push_back({ev(K::load_committed), "", false});
      }
      // Another address starts small again.
      s.push_back({ev(K::load_failed, other, LoadFailure::network),
                   "cancel, error " + std::string(other) + " network retry 2000ms", false});
      return s;
  }()});
  // The reason changes only what the error page is told; the retry pause is the same as for a
  // network failure.
  all.push_back({"a certificate failure says so", true, {
      {ev(K::load_failed, app, LoadFailure::certificate),
       "cancel, error " + std::string(app) + " certificate retry 2000ms", false},
  }});
  // No action and no change to page_shown(): the document that was there before is still the one
  // on display.
  all.push_back({"a cancelled load is no failure", true, {
      {ev(K::load_failed, app, LoadFailure::cancelled), "", true},
      {ev(K::load_finished), "", true},
  }});
  // The engine's error page is not retried, so no timer is asked for and a retry_due does nothing.
  // The first commit and finish after the failure belong to that error page and keep page_shown()
  // false; the second pair is a real document.
  all.push_back({"without an error page of its own the window lets the engine show one", false, {
      {ev(K::load_failed, app, LoadFailure::network), "cancel, engine error", false},
      {ev(K::load_finished), "", false},
      {ev(K::load_committed), "", false},
      {ev(K::load_finished), "", false},
      {ev(K::retry_due), "", false},
      {ev(K::load_committed), "", false},  // the user goes elsewhere
      {ev(K::load_finished), "", true},
  }});
  // page_shown() turns false as soon as the page stops answering, well before the question
  // appears. Choosing Wait starts the count afresh, so three more ticks pass before the next
  // question. A tick that arrives after recovery is answered with "stop count", which ends a
  // counter that is still running.
  all.push_back({"a hang is asked about after the limit, Wait asks again later, recovering closes it", true, [] {
      std::vector<Step> s{{ev(K::unresponsive), "count", false}};
      for (auto& t : ticks(3, false, "ask", false)) s.push_back(t);
      for (auto& t : ticks(2, false, "", false)) s.push_back(t);  // the question is open: nothing more
      s.push_back({ev(K::wait_chosen), "", false});
      for (auto& t : ticks(3, false, "ask", false)) s.push_back(t);
      s.push_back({ev(K::responsive), "close question, stop count", true});
      s.push_back({ev(K::hang_tick), "stop count", true});
      return s;
  }()});
  // The choice itself loads nothing. Ending the process leads to process_ended, and that event
  // asks for the load, so a hang and a crash recover by the same path. No "close question" appears
  // there, since the answer has already settled the question.
  all.push_back({"Reload ends the web process, which reloads the page", true, [] {
      std::vector<Step> s{{ev(K::unresponsive), "count", false}};
      for (auto& t : ticks(3, false, "ask", false)) s.push_back(t);
      s.push_back({ev(K::reload_chosen), "end process", false});
      s.push_back({ev(K::process_ended, app), "cancel, stop count, load " + std::string(app), false});
      s.push_back({ev(K::load_committed), "", false});
      s.push_back({ev(K::load_finished), "", true});
      return s;
  }()});
  // With a dialog open, ten ticks go far past the limit without a question, and the page still
  // counts as shown. Time spent in a dialog is not added up: two ticks, then another dialog, then
  // the full three are needed before asking.
  all.push_back({"a page that waits on one of the shell's dialogs is not hung", true, [] {
      std::vector<Step> s{{ev(K::unresponsive, {}, LoadFailure::other, true), "count", true}};
      for (auto& t : ticks(10, true, "", true)) s.push_back(t);
      // The dialog closes but the page still does not answer: counted from now.
      for (auto& t : ticks(2, false, "", false)) s.push_back(t);
      s.push_back({ev(K::hang_tick, {}, LoadFailure::other, true), "", true});  // another dialog
      for (auto& t : ticks(3, false, "ask", false)) s.push_back(t);
      return s;
  }()});
  // A question that vanishes is treated like Wait, not like Reload: the count starts again and the
  // process is left alone.
  all.push_back({"a question that goes away unanswered asks again after another while", true, [] {
      std::vector<Step> s{{ev(K::unresponsive), "count", false}};
      for (auto& t : ticks(3, false, "ask", false)) s.push_back(t);
      s.push_back({ev(K::question_gone), "", false});
      for (auto& t : ticks(3, false, "ask", false)) s.push_back(t);
      s.push_back({ev(K::reload_chosen), "end process", false});
      return s;
  }()});
  // Here the question is still open when the process ends, so the answer includes "close
  // question". The late reload_chosen must give no "end process", or it would hit the process that
  // is loading the page again.
  all.push_back({"the process dying while asking closes the question", true, [] {
      std::vector<Step> s{{ev(K::unresponsive), "count", false}};
      for (auto& t : ticks(3, false, "ask", false)) s.push_back(t);
      s.push_back({ev(K::process_ended, app), "cancel, close question, stop count, load " + std::string(app), false});
      s.push_back({ev(K::reload_chosen), "", false});  // an answer that comes too late ends nothing
      return s;
  }()});
  // In contrast to the recovery from a death, the next commit alone is enough to count as shown;
  // the offline page's own load_finished is not.
  all.push_back({"an offline page has the title bar until its next document", true, {
      {ev(K::load_committed), "", true},
      {ev(K::offline_shown), "", false},
      {ev(K::load_finished), "", false},
      {ev(K::load_committed), "", true},
      {ev(K::load_finished), "", true},
  }});
  return all;
}

// Each case gets a new state, so cases do not influence one another. The 3 s limit is what the
// ticks(3, ...) calls in the tables rely on.
TEST(PageState, Sequences) {
  for (const Case& c : cases()) {
    PageState state(first, c.own_error_page, 3s);
    int i = 0;
    for (const Step& step : c.steps) {
      ++i;
      // The event has to be handled before page_shown() is read, since the table gives its value
      // after the step. A mismatch does not stop the case, so one wrong step can make later ones
      // fail too; look at the first one reported.
      PageAction a = state.on(step.event);
      EXPECT_EQ(describe(a), step.action) << c.name << ", step " << i;
      EXPECT_EQ(state.page_shown(), step.shown) << c.name << ", step " << i;
    }
  }
}

// Six deaths one second apart, with no load finishing in between. The first two reload the page's
// own address, the third turns to the first page, and the sixth still goes there but waits 5000ms.
TEST(PageState, DeathsInARowFallBackToTheFirstPageAndBackOff) {
  PageState state(first, true, 15s);
  // Times are set by hand, so the result does not depend on how fast the test runs. Starting an
  // hour past the epoch keeps them apart from a default time point.
  auto t = CrashHistory::Clock::time_point{} + 1h;
  std::vector<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    PageEvent e = ev(K::process_ended, app);
    e.now = t + std::chrono::seconds(i);
    seen.push_back(describe(state.on(e)));
  }
  EXPECT_EQ(seen[0], "cancel, load " + std::string(app));
  EXPECT_EQ(seen[1], "cancel, load " + std::string(app));
  EXPECT_EQ(seen[2], "cancel, load " + std::string(first));
  EXPECT_EQ(seen[5], "cancel, load " + std::string(first) + " after 5000ms");
}

}  // namespace
}  // namespace shellkit
