// Which documents a window's top frame may show, and what becomes of a
// top-level navigation that the application's rule does not let through.
// Toolkit-free: the web view's signals feed it (platform/navigation_guard.cpp).
//
// The engine does not say which frame started a navigation, nor, when it asks
// about a navigation, which frame it is for, nor (before its main resource
// answers) where a top-level load goes. So the decision is made on what it
// does say, when the top frame's main resource answers (TopNavigations).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shellkit {

// The application's rule: whether a window's top document may come from `url`,
// an http(s) address. Without one every address may.
using TopNavigationRule = std::function<bool(std::string_view url)>;

enum class NavigationVerdict {
  let_through,
  hand_over,  // not in the window: a user asked for it, so its address goes to the desktop
  refuse,     // not at all
};

// Whether a window's top document may come from `url` at all: the platform's
// own scheme and the engine's "about:" documents may; http(s) addresses (also
// inside a blob: address) as `rule` says; every other scheme may not.
bool top_document_allowed(const TopNavigationRule& rule, std::string_view url);

// Whether a navigation to `url` is refused before it starts, whatever frame it
// is for: a local file (a file dropped on a page that does not take it, which
// the engine would load in the window) is never a frame's document. Refused
// at once, it leaves the page's requests under way alone, which a top-level
// load would end as soon as it started.
bool refused_before_start(std::string_view url);

// The origin of `url` to show the user while the window's top document comes
// from there although `rule` does not allow it (it came by a server redirect of
// a navigation let through); nothing otherwise.
std::optional<std::string> foreign_top_origin(const TopNavigationRule& rule, std::string_view url);

// One window's top-level navigations. The engine names a top-level load's
// address only once its main resource answers (after the server's redirects),
// so that is where it is judged: a load is shown when its address is allowed,
// or when it was redirected by the server and every navigation the engine
// asked about before it started, and that no other frame has answered for yet,
// was allowed (one of them started the load); the window's own loads are allowed.
class TopNavigations {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TopNavigations(TopNavigationRule rule) : rule_(std::move(rule)) {}

  // A navigation the engine asks about, of any frame.
  void asked(std::string_view url, bool user_gesture, bool redirect, Clock::time_point now);
  // Another frame's main resource answered from `url`: the question about it
  // was that frame's.
  void answered_elsewhere(std::string_view url);
  // The window itself loads `url` (its first page, a recovery, a load the
  // application asked for).
  void own_load(std::string_view url);
  // The top frame starts a load.
  void started(Clock::time_point now);
  // The server redirected it.
  void redirected() { redirected_ = true; }

  struct Verdict {
    NavigationVerdict verdict;
    std::string url;  // what goes to the desktop, for hand_over
  };
  // The top frame's main resource answered from `url`.
  Verdict answered(std::string_view url);

  // How many questions are remembered, and for how long.
  static constexpr std::size_t remembered = 16;
  static constexpr std::chrono::seconds memory{5};

 private:
  struct Question {
    std::string url;
    bool user_gesture;
    Clock::time_point when;
  };
  bool allowed(const Question& q) const { return q.url == own_current_ || top_document_allowed(rule_, q.url); }

  TopNavigationRule rule_;
  std::deque<Question> asked_;     // since the top frame's last load started
  std::deque<Question> current_;   // the questions before the current load started
  bool redirected_ = false;
  std::string own_load_;      // the window's own load, until it starts
  std::string own_current_;   // the current load, when it is the window's own
};

}  // namespace shellkit
