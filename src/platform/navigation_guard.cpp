/*
 * Follows a web view's policy questions and load signals and withholds top-level documents the
 * rule does not let through. Navigation questions are collected in navigations_, a load's start
 * makes them the questions of that load, and the verdict falls when the main resource answers or
 * the load fails before that. withhold() carries the verdict out, and its result tells the handler
 * whether to stop the signal. The handlers share answered_, so that a load already judged is not
 * judged again when it fails.
 */
#include "platform/navigation_guard.hpp"

#include "platform/core/log.hpp"
#include "platform/ui_signals.hpp"

namespace shellkit {

// rule_ takes a copy before navigations_ takes the parameter by move. Members are initialised in
// the order the class declares them, so rule_ must stay declared ahead of navigations_.
NavigationGuard::NavigationGuard(WebKitWebView* view, std::string label, TopNavigationRule rule, Outcomes outcomes)
    : view_(GObjectPtr<WebKitWebView>::ref(view)),
      label_(std::move(label)),
      rule_(rule),
      outcomes_(std::move(outcomes)),
      navigations_(std::move(rule)) {
  connect(view_.get(), signals::decide_policy, on_decide_policy, this);
  connect(view_.get(), signals::load_changed, on_load_changed, this);
  connect(view_.get(), signals::load_failed, on_load_failed, this);
}

// The handlers hold a bare `this`, so they must go before the members do; view_ is still held
// while this body runs.
NavigationGuard::~NavigationGuard() { g_signal_handlers_disconnect_by_data(view_.get(), this); }

gboolean NavigationGuard::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer self) {
  auto* g = static_cast<NavigationGuard*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // Checked before asked(), so a refused address never counts among the questions that may have
    // started the next load.
    if (uri && refused_before_start(uri)) {
      log::warning("window `" + g->label_ + "` refused a navigation to " + uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (uri) {
      g->navigations_.asked(uri, webkit_navigation_action_is_user_gesture(action),
                            webkit_navigation_action_is_redirect(action), TopNavigations::Clock::now());
    }
    return FALSE;  // the engine's own answer: go ahead
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string url = uri ? uri : "";
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
    // Takes the newest question with this address out of those waiting, so that a frame's
    // navigation does not weigh on the next top-level load.
    g->navigations_.answered_elsewhere(url);
    return FALSE;
  }
  g->answered_ = true;
  if (!g->withhold(g->navigations_.answered(url), url)) return FALSE;
  // The window keeps the document it shows.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

bool NavigationGuard::withhold(const TopNavigations::Verdict& verdict, const std::string& url) {
  switch (verdict.verdict) {
    case NavigationVerdict::let_through:
      return false;
    case NavigationVerdict::hand_over:
      // After a redirect verdict.url is the address the user asked for, while `url` is where the
      // response came from. Without a callback the load is still withheld.
      if (outcomes_.hand_over) outcomes_.hand_over(verdict.url);
      return true;
    case NavigationVerdict::refuse:
      log::warning("window `" + label_ + "` refused a top-level navigation to " + url);
      return true;
  }
  // Reached only by a value outside the enumerators, which withholds the load.
  return true;
}

// A top-level load that fails before its main resource answers (no such host,
// no connection) is judged by its address too: one not let through shows no
// error page of the engine's for it.
gboolean NavigationGuard::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                                         gpointer self) {
  auto* g = static_cast<NavigationGuard*>(self);
  // Later events mean the document was committed, so the failure is left to the engine. So is a
  // cancelled load, which says nothing about its address.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return FALSE;
  if (g->answered_ || !uri || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return FALSE;
  }
  g->answered_ = true;
  return g->withhold(g->navigations_.answered(uri), uri) ? TRUE : FALSE;
}

void NavigationGuard::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* g = static_cast<NavigationGuard*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    g->answered_ = false;
    // Questions older than TopNavigations::memory are dropped here: one asked 6 seconds ago goes,
    // one asked 4 seconds ago counts.
    g->navigations_.started(TopNavigations::Clock::now());
  } else if (event == WEBKIT_LOAD_REDIRECTED) {
    g->navigations_.redirected();
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    auto origin = foreign_top_origin(g->rule_, uri ? uri : "");
    // Commits from one allowed document to another are not reported. For allowed, foreign,
    // foreign, allowed, allowed the callback runs three times: twice with an origin, then once
    // with nothing.
    if (!origin && !g->foreign_top_) return;
    g->foreign_top_ = origin.has_value();
    if (g->outcomes_.top_origin) g->outcomes_.top_origin(std::move(origin));
  }
}

}  // namespace shellkit
