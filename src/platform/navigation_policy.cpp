#include "platform/navigation_policy.hpp"

#include <algorithm>
#include <utility>

#include "platform/core/assets.hpp"
#include "platform/url/url.hpp"

namespace shellkit {

namespace {

bool is_web(const url::Url& u) { return u.scheme() == "http" || u.scheme() == "https"; }

// The http(s) address `url` stands for: itself, or what a blob: address was made under.
std::optional<url::Url> web_address(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return std::nullopt;
  if (is_web(*parsed)) return parsed;
  if (parsed->scheme() == "blob" && parsed->has_opaque_path()) {
    auto inner = url::parse(parsed->pathname());
    if (inner && is_web(*inner)) return inner;
  }
  return std::nullopt;
}

}  // namespace

bool top_document_allowed(const TopNavigationRule& rule, std::string_view url) {
  if (auto web = web_address(url)) return !rule || rule(web->href());
  auto parsed = url::parse(url);
  if (!parsed) return false;
  return parsed->scheme() == asset_scheme || parsed->scheme() == "about";
}

bool refused_before_start(std::string_view url) {
  auto parsed = url::parse(url);
  return parsed && parsed->scheme() == "file";
}

std::optional<std::string> foreign_top_origin(const TopNavigationRule& rule, std::string_view url) {
  auto web = web_address(url);
  if (!web || top_document_allowed(rule, url)) return std::nullopt;
  return web->origin();
}

void TopNavigations::asked(std::string_view url, bool user_gesture, bool redirect, Clock::time_point now) {
  // A redirect belongs to a load already under way.
  if (redirect) return;
  asked_.push_back({std::string(url), user_gesture, now});
  while (asked_.size() > remembered) asked_.pop_front();
}

void TopNavigations::answered_elsewhere(std::string_view url) {
  auto it = std::find_if(asked_.rbegin(), asked_.rend(), [&](const Question& q) { return q.url == url; });
  if (it != asked_.rend()) asked_.erase(std::next(it).base());
}

void TopNavigations::own_load(std::string_view url) { own_load_ = std::string(url); }

void TopNavigations::started(Clock::time_point now) {
  std::erase_if(asked_, [&](const Question& q) { return now - q.when > memory; });
  current_ = std::move(asked_);
  asked_.clear();
  redirected_ = false;
  own_current_ = std::exchange(own_load_, std::string());
}

TopNavigations::Verdict TopNavigations::answered(std::string_view url) {
  const bool own = !redirected_ && !own_current_.empty() && url == own_current_;
  if (own || top_document_allowed(rule_, url)) return {NavigationVerdict::let_through, {}};
  // A server redirect of a load let through: whichever question started it, all were allowed.
  const bool all_allowed = std::all_of(current_.begin(), current_.end(), [&](const Question& q) { return allowed(q); });
  if (redirected_ && !current_.empty() && all_allowed) return {NavigationVerdict::let_through, {}};
  // A user's own request: the engine's question about this address (the only
  // one, for a redirected load) came with a gesture.
  const Question* request = nullptr;
  if (!redirected_) {
    auto it = std::find_if(current_.rbegin(), current_.rend(), [&](const Question& q) { return q.url == url; });
    if (it != current_.rend()) request = &*it;
  } else if (current_.size() == 1) {
    request = &current_.front();
  }
  if (request && request->user_gesture) return {NavigationVerdict::hand_over, request->url};
  return {NavigationVerdict::refuse, {}};
}

}  // namespace shellkit
