// Keeps a web view's top frame to the documents the application's rule allows
// (platform/navigation_policy.hpp): it follows the engine's navigation
// questions and the top frame's loads, and refuses to show the response of a
// load that is not let through (the window keeps its document). Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gobject.hpp"
#include "platform/navigation_policy.hpp"

namespace shellkit {

class NavigationGuard {
 public:
  struct Outcomes {
    // A user's top-level navigation that the window does not make.
    std::function<void(std::string_view url)> hand_over;
    // The top document now comes from an origin the rule does not allow (by a
    // server redirect of a navigation it let through), or again from one it
    // allows (nothing).
    std::function<void(std::optional<std::string> origin)> top_origin;
  };

  // Connect it before the web view's other handlers: a load it withholds that
  // fails before its response is no failure of the page's.
  NavigationGuard(WebKitWebView* view, std::string label, TopNavigationRule rule, Outcomes outcomes);
  ~NavigationGuard();
  NavigationGuard(const NavigationGuard&) = delete;
  NavigationGuard& operator=(const NavigationGuard&) = delete;

  // The window itself is about to load `url`.
  void own_load(std::string_view url) { navigations_.own_load(url); }

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  // Carries out a verdict on a load not let through; false for one let through.
  bool withhold(const TopNavigations::Verdict& verdict, const std::string& url);

  GObjectPtr<WebKitWebView> view_;  // held, so the handlers can be taken off whenever the guard goes
  std::string label_;
  TopNavigationRule rule_;
  Outcomes outcomes_;
  TopNavigations navigations_;
  bool foreign_top_ = false;
  bool answered_ = false;  // the current load's main resource has answered
};

}  // namespace shellkit
