// Downloads of the web views (a response a view cannot show, <a download>,
// an attachment): who may start one, where it goes and how it ends.
//
// A download is accepted only when both the window's page and the file's
// address (after redirects; a blob: address counts as its creator's origin)
// pass the application's policy. An accepted file is written to a private
// temporary name in the download directory (XDG DOWNLOAD, else ~/Downloads)
// and, once complete, renamed without replacing anything to the suggested name
// made safe and unique ("report.csv", "report (1).csv", ...). A failed,
// cancelled or refused download leaves nothing behind; when the page's web
// process ends, its downloads are cancelled. Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/core/context.hpp"
#include "platform/gobject.hpp"
#include "platform/core/result.hpp"

namespace shellkit {

class App;

struct DownloadOutcome {
  bool ok = false;
  std::string file_name;   // the name it was saved under (ok), else the safe suggested name, if known
  std::string path;        // the saved file (ok)
  std::string error;       // why it failed (not ok)
  std::uint64_t webview_id = 0;
};

struct DownloadHooks {
  // Asked for the window's page and for the file's address; both must pass.
  std::function<bool(const Caller&)> allowed;
  // Told of every accepted download's end, saved or not.
  std::function<void(App&, const DownloadOutcome&)> done;
};

// The directory downloads are saved in.
std::filesystem::path download_directory();

// Renames `from` to the first free name among `name`, "name (1)", ... in `dir`,
// never replacing a file. Returns the name used.
Result<std::string> move_to_unique_name(const std::filesystem::path& from, const std::filesystem::path& dir,
                                        std::string_view name);

class Downloads {
 public:
  Downloads(App& app, DownloadHooks hooks);
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  void attach(WebKitWebContext* context);
  // The page of `webview_id` is gone: its downloads fail.
  void page_gone(std::uint64_t webview_id);
  // Whether the page of `webview_id` may download the file at `source_uri`.
  bool allowed(std::uint64_t webview_id, std::string_view source_uri) const;

 private:
  struct Active;
  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer active);
  static void on_failed(WebKitDownload*, GError* error, gpointer active);
  static void on_finished(WebKitDownload*, gpointer active);
  void end(Active& a);

  App& app_;
  DownloadHooks hooks_;
  WebKitWebContext* context_ = nullptr;
  std::map<WebKitDownload*, std::unique_ptr<Active>> active_;
};

}  // namespace shellkit
