// The shell's answers to what pages ask of the platform outside the command
// bridge: new-window requests go the way of `plugin:opener|open_url`; a
// window's top document comes only from the service's own site or a sign-in
// origin of the build; only the service (and local content) may download;
// downloads end in a notification.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/origin.hpp"
#include "platform/app.hpp"

namespace ormi::shell {

// A user's new-window request: an http(s) URL that the opener's grant for
// this page admits opens in the desktop's default handler; anything else does nothing.
void on_new_window_request(shellkit::App& app, const shellkit::NewWindowRequest& request);

// The origins a window's top document may come from: the service's origin and
// the sites of its own (config::on_site_of), and the identity providers that
// the build names for the service's sign-in.
struct TopDocumentOrigins {
  std::string service_origin;
  std::vector<std::string> signin_origins;
};
bool top_document_allowed(const config::PublicSuffixList& suffixes, const TopDocumentOrigins& origins,
                          std::string_view url);
// The build's: ORMI_SERVICE_ORIGIN and ORMI_SIGNIN_ORIGINS.
TopDocumentOrigins built_top_document_origins();
// The rule the platform applies to the windows' top-level navigations.
shellkit::TopNavigationRule top_navigation_rule();

// Whether a document at `caller` may start a download: local content or the service origin.
bool download_allowed(const shellkit::Caller& caller);

// The notification text for a finished download: summary and body.
struct DownloadNotice {
  std::string summary;
  std::string body;
};
DownloadNotice download_notice(const shellkit::DownloadOutcome& outcome);

// Tells the user through a desktop notification.
void on_download_done(shellkit::App& app, const shellkit::DownloadOutcome& outcome);

// The hooks above, as the platform takes them.
shellkit::DownloadHooks download_hooks();

}  // namespace ormi::shell
