/*
 * Carries each WebKit download from its start signal to its outcome. on_started applies the policy
 * and files an Active record in active_, whose address is the user data of the three later
 * handlers. on_decide_destination checks the final address and names a temporary file, on_failed
 * keeps the first reason for failure, and on_finished hands the record to end(). WebKit emits its
 * finished signal after a failure too, so end() does both the renaming and the cleaning up.
 */
#include "platform/downloads.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/app.hpp"
#include "platform/core/assets.hpp"
#include "platform/core/download_names.hpp"
#include "platform/core/log.hpp"
#include "platform/ui_signals.hpp"

namespace shellkit {

// One accepted download, owned by active_ from on_started until end() or the destructor. temp
// stays empty until a temporary file exists, so an empty path means there is nothing to rename or
// unlink.
struct Downloads::Active {
  Downloads* owner = nullptr;
  GObjectPtr<WebKitDownload> download;
  std::uint64_t webview_id = 0;
  std::filesystem::path dir;
  std::filesystem::path temp;
  std::string name;        // the safe suggested name
  std::string error;
  bool failed = false;
};

namespace {

constexpr unsigned max_numbered_names = 10000;

// On false, errno tells why; the caller relies on EEXIST meaning that the name is taken, which
// both renameat2 and link report.
bool rename_no_replace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails when the name exists.
  if (link(from, to) != 0) return false;
  unlink(from);
  return true;
}

}  // namespace

std::filesystem::path download_directory() {
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (xdg && *xdg) return xdg;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// Tries n = 0, 1, 2 and so on: with report.csv taken, the first rename gives EEXIST and the second
// tries report (1).csv. Trying the rename itself, instead of looking first, leaves no gap in which
// another program could take the name. Another errno ends the loop, as a new number would not
// help.
Result<std::string> move_to_unique_name(const std::filesystem::path& from, const std::filesystem::path& dir,
                                        std::string_view name) {
  for (unsigned n = 0; n < max_numbered_names; ++n) {
    std::string candidate = numbered_file_name(name, n);
    if (rename_no_replace(from.c_str(), (dir / candidate).c_str())) return candidate;
    if (errno != EEXIST) return fail(std::string("cannot save the file: ") + std::strerror(errno));
  }
  return fail("too many files of that name");
}

Downloads::Downloads(App& app, DownloadHooks hooks) : app_(app), hooks_(std::move(hooks)) {}

Downloads::~Downloads() {
  // Handlers go before the cancel, so no signal can reach a record that is about to be freed. The
  // done hook is not called for these downloads.
  for (auto& [download, a] : active_) {
    g_signal_handlers_disconnect_by_data(download, a.get());
    webkit_download_cancel(download);
    if (!a->temp.empty()) unlink(a->temp.c_str());
  }
  if (context_) g_signal_handlers_disconnect_by_data(context_, this);
}

void Downloads::attach(WebKitWebContext* context) {
  context_ = context;
  connect(context, signals::download_started, on_started, this);
}

bool Downloads::allowed(std::uint64_t webview_id, std::string_view source_uri) const {
  if (!hooks_.allowed) return false;
  for (Window* w : app_.windows()) {
    if (w->id() != webview_id) continue;
    auto caller_for = [&](std::string url, bool main_frame) {
      Caller c;
      c.window_label = c.webview_label = w->label();
      c.local = url.rfind(std::string(asset_scheme) + ":", 0) == 0;
      c.url = std::move(url);
      c.main_frame = main_frame;
      c.webview_id = w->id();
      return c;
    };
    // A blob: address stands for the document that made it.
    std::string source(source_uri);
    if (source.rfind("blob:", 0) == 0) source.erase(0, 5);
    return w->page_shown() && hooks_.allowed(caller_for(w->url(), true)) && hooks_.allowed(caller_for(source, false));
  }
  return false;
}

void Downloads::on_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  auto* d = static_cast<Downloads*>(self);
  WebKitWebView* view = webkit_download_get_web_view(download);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::uint64_t webview_id = 0;
  for (Window* w : d->app_.windows()) {
    if (w->webview() == view) webview_id = w->id();
  }
  if (!view || webview_id == 0 || !uri || !d->allowed(webview_id, uri)) {
    log::warning(std::string("download refused: ") + (uri ? std::string(uri).substr(0, 200) : "(no address)"));
    webkit_download_cancel(download);
    return;
  }
  auto a = std::make_unique<Active>();
  a->owner = d;
  // A reference of its own keeps the download, whose pointer is the map's key, alive until end()
  // is through with it.
  a->download = GObjectPtr<WebKitDownload>::ref(download);
  a->webview_id = webview_id;
  Active* raw = a.get();
  d->active_.emplace(download, std::move(a));
  connect(download, signals::decide_destination, on_decide_destination, raw);
  connect(download, signals::download_failed, on_failed, raw);
  connect(download, signals::download_finished, on_finished, raw);
}

gboolean Downloads::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer active) {
  auto* a = static_cast<Active*>(active);
  a->name = safe_file_name(suggested ? suggested : "");
  // Redirects may have led elsewhere: the file's final address must pass too.
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* final_uri = response ? webkit_uri_response_get_uri(response) : nullptr;
  if (!final_uri || !a->owner->allowed(a->webview_id, final_uri)) {
    // end() compares against this exact text to keep the done hook silent, and failed is set
    // before the cancel so that on_failed does not overwrite the reason.
    a->error = "refused";
    a->failed = true;
    log::warning(std::string("download refused after redirect: ") +
                 (final_uri ? std::string(final_uri).substr(0, 200) : "(no address)"));
    webkit_download_cancel(download);
    return TRUE;
  }
  a->dir = download_directory();
  g_mkdir_with_parents(a->dir.c_str(), 0700);
  std::string pattern = (a->dir / ".download-XXXXXX.part").string();
  // The 5 is the length of .part, the suffix after the X's; mkstemps replaces these in place and
  // creates the file, which reserves the name.
  int fd = mkstemps(pattern.data(), 5);
  if (fd < 0) {
    a->error = std::string("cannot write to ") + a->dir.string() + ": " + std::strerror(errno);
    a->failed = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  close(fd);
  a->temp = pattern;
  gchar* uri = g_filename_to_uri(a->temp.c_str(), nullptr, nullptr);
  webkit_download_set_allow_overwrite(download, TRUE);  // the temporary file is ours
  webkit_download_set_destination(download, uri ? uri : a->temp.c_str());
  g_free(uri);
  return TRUE;
}

void Downloads::on_failed(WebKitDownload*, GError* error, gpointer active) {
  auto* a = static_cast<Active*>(active);
  if (!a->failed) {
    a->failed = true;
    if (a->error.empty()) a->error = error ? error->message : "failed";
  }
}

void Downloads::on_finished(WebKitDownload*, gpointer active) {
  auto* a = static_cast<Active*>(active);
  a->owner->end(*a);
}

void Downloads::end(Active& a) {
  DownloadOutcome outcome;
  outcome.webview_id = a.webview_id;
  outcome.file_name = a.name;
  bool refused = a.error == "refused";
  if (!a.failed && !a.temp.empty()) {
    auto saved = move_to_unique_name(a.temp, a.dir, a.name);
    if (saved) {
      outcome.ok = true;
      outcome.file_name = *saved;
      outcome.path = (a.dir / *saved).string();
    } else {
      outcome.error = saved.message();
    }
  } else {
    outcome.error = a.error.empty() ? "failed" : a.error;
  }
  if (!outcome.ok && !a.temp.empty()) unlink(a.temp.c_str());
  if (!outcome.ok) log::warning("download failed: " + outcome.error);
  WebKitDownload* key = a.download.get();
  // The record is freed on return, so its handlers must be gone by then.
  g_signal_handlers_disconnect_by_data(key, &a);
  auto node = active_.extract(key);  // `a` lives until the end of this function
  if (!refused && hooks_.done) hooks_.done(app_, outcome);
}

void Downloads::page_gone(std::uint64_t webview_id) {
  std::vector<WebKitDownload*> doomed;
  for (auto& [download, a] : active_) {
    if (a->webview_id != webview_id) continue;
    // The reason is set before the cancel, so on_failed leaves it alone; a download that has
    // already failed keeps its first one.
    if (!a->failed) {
      a->failed = true;
      a->error = "its page is gone";
    }
    doomed.push_back(download);
  }
  // Cancelled in a second loop because end() takes entries out of active_, which would upset the
  // walk above if it ran during it.
  for (WebKitDownload* download : doomed) webkit_download_cancel(download);
}

}  // namespace shellkit
