/*
 * Answers what pages ask for beyond commands: new windows, top-level navigation and downloads. The
 * navigation and download checks compare origins rather than raw URL text. top_navigation_rule
 * reads the build's origins once and captures them with the suffix list, so each later navigation
 * only runs top_document_allowed; download_hooks pairs the permission check with the closing
 * notification.
 */
#include "shell/page_policy.hpp"

#include "bridge/notification_service.hpp"
#include "bridge/opener_plugin.hpp"
#include "config/origin.hpp"
#include "ormi/build_settings.hpp"
#include "platform/core/log.hpp"

#include <memory>

namespace ormi::shell {

void on_new_window_request(shellkit::App& app, const shellkit::NewWindowRequest& request) {
  static constexpr std::string_view open_command = "plugin:opener|open_url";
  const auto& access = app.context().access;
  // Judged as though the page had called the opener command itself, so one grant governs both ways
  // of opening a link.
  shellkit::AccessDecision decision = access ? access(open_command, request.caller) : shellkit::AccessDecision{};
  if (auto opened = bridge::open_for_page(request.url, decision); !opened) {
    shellkit::log::debug("new-window request not opened: " + opened.message());
  }
}

bool top_document_allowed(const config::PublicSuffixList& suffixes, const TopDocumentOrigins& origins,
                          std::string_view url) {
  auto origin = config::origin_of(url);
  // Refusing here also keeps a URL without an origin from matching a service_origin left empty by
  // built_top_document_origins.
  if (!origin) return false;
  if (*origin == origins.service_origin || config::on_site_of(suffixes, url, origins.service_origin)) return true;
  // Sign-in origins must match exactly; the wider same-site rule applies to the service alone.
  for (const auto& signin : origins.signin_origins) {
    if (*origin == signin) return true;
  }
  return false;
}

TopDocumentOrigins built_top_document_origins() {
  TopDocumentOrigins origins{config::origin_of(build::service_origin).value_or(""), {}};
  std::string_view list = build::signin_origins;
  // Splits at single spaces: "a b" gives "a" and leaves "b", then the search finds no space, the
  // rest is taken whole and the list becomes empty, which ends the loop. Entries without an origin
  // are skipped.
  while (!list.empty()) {
    auto space = list.find(' ');
    std::string_view item = list.substr(0, space);
    if (auto origin = config::origin_of(item)) origins.signin_origins.push_back(*origin);
    list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
  }
  return origins;
}

shellkit::TopNavigationRule top_navigation_rule() {
  // Shared so that copies of the returned rule use one list, which lives as long as the last of
  // them.
  auto suffixes = std::make_shared<const config::PublicSuffixList>();
  return [suffixes, origins = built_top_document_origins()](std::string_view url) {
    return top_document_allowed(*suffixes, origins, url);
  };
}

bool download_allowed(const shellkit::Caller& caller) {
  if (caller.local) return true;
  auto origin = config::origin_of(caller.url);
  // Narrower than the navigation rule: a sign-in page may be shown but may not download. The
  // leading test stops two missing origins from counting as equal.
  return origin && origin == config::origin_of(build::service_origin);
}

DownloadNotice download_notice(const shellkit::DownloadOutcome& outcome) {
  if (outcome.ok) return {"Downloaded " + outcome.file_name, outcome.path};
  // With the error "disk full", the body reads "a.zip: disk full", or "The download: disk full"
  // when no file name is known.
  std::string what = outcome.file_name.empty() ? "The download" : outcome.file_name;
  return {"Download failed", what + ": " + outcome.error};
}

void on_download_done(shellkit::App& app, const shellkit::DownloadOutcome& outcome) {
  auto* service = app.plugin_as<bridge::NotificationService>(bridge::NotificationService::plugin_name);
  if (!service) return;
  DownloadNotice notice = download_notice(outcome);
  service->show(app, bridge::DesktopNotification{std::move(notice.summary), std::move(notice.body), {}, {}});
}

shellkit::DownloadHooks download_hooks() {
  return shellkit::DownloadHooks{download_allowed, on_download_done};
}

}  // namespace ormi::shell
