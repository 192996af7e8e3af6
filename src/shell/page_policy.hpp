// The shell's answers to what pages ask of the platform outside the command
// bridge: new-window requests go the way of `plugin:opener|open_url`; only the
// service (and local content) may download; downloads end in a notification.
#pragma once

#include <string>

#include "platform/app.hpp"

namespace ormi::shell {

// A user's new-window request: an http(s) URL that the opener's grant for
// this page admits opens in the desktop's default handler; anything else does nothing.
void on_new_window_request(shellkit::App& app, const shellkit::NewWindowRequest& request);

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
