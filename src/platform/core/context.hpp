// What an application hands the platform when it is built: its identity, the
// windows to create at start, embedded assets, the command access policy,
// settings of its services, the default window icon, where its web-process
// extension is and what a restart starts.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/assets.hpp"
#include "platform/core/page_state.hpp"

namespace shellkit {

struct AppInfo {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;   // also names the data directories and the install folder
  std::string description;
  std::string authors;
  std::string package_kind;   // "appimage", "deb", "rpm" or "unknown"
};

struct WindowSpec {
  std::string label;
  std::string page;             // relative path into the assets, or an absolute URL
  std::string title;
  int width = 800;              // inner size, logical pixels
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  std::optional<std::pair<int, int>> max_size;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
  bool center = false;
  std::string user_agent;       // empty: the engine's own
  // Keep the window's size, maximized state and (on X11) position between runs.
  bool remember = false;
  std::optional<std::pair<int, int>> position;  // where to place it (X11; unset: the window manager decides)
  bool maximized = false;
};

// How windows look after their pages: what they say when a page stops
// responding, the page they show for a failed load, how long a page may hang.
struct PageCare {
  std::chrono::seconds hang_limit{15};
  // The question about a page that stopped responding, and its two answers.
  std::string not_responding = "The page is not responding";
  std::string not_responding_detail;
  std::string wait = "Wait";
  std::string reload = "Reload";
  // The context menu's item that opens a link where a new window would go.
  std::string open_link = "Open Link in Browser";
  // The document shown in place of a main-frame load of `uri` that failed
  // (unset: the engine's own error page).
  std::function<std::string(std::string_view uri, LoadFailure why)> error_page;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::string_view rgba;        // width * height * 4 bytes, rows top to bottom
};

// A certificate the web views trust for a host beside the system's store
// (development only): the host's own certificate, or an authority whose
// signature on the host's certificate they accept (platform/tls_trust.hpp).
// The PEM text may hold several certificates.
struct TrustedCertificate {
  std::string pem;
  std::string host;
};

// The caller of a command as the platform established it: never what the page claims.
// A caller is a document: its identity (id and security origin) was fixed when
// the document's global object was created, before any page script ran.
struct Caller {
  std::string window_label;
  std::string webview_label;
  std::string url;              // the calling document's URL at the moment of the call (the engine's)
  std::string origin;           // the calling document's security origin; "null" when opaque
  bool local = false;           // served by the application itself (by URL and by origin)
  bool main_frame = true;
  // The calling document is still its frame's current document and is not
  // being unloaded. Nothing is granted to any other.
  bool document_active = false;
  std::uint64_t webview_id = 0;
  std::uint64_t frame_id = 0;
  std::uint64_t document_id = 0;
};

struct AccessDecision {
  bool allowed = false;
  // Scope values (allow/deny lists) of the grants that matched; handlers read them.
  std::vector<const nlohmann::json*> scopes;
};

using AccessPolicy = std::function<AccessDecision(std::string_view identifier, const Caller&)>;

struct Context {
  AppInfo info;
  std::vector<WindowSpec> windows;
  AssetStore assets;
  AccessPolicy access;
  // The command whose grant to a document stands for the engine's own
  // notification permission (Notification, navigator.permissions.query); empty:
  // no document has it.
  std::string notification_command;
  std::map<std::string, nlohmann::json, std::less<>> service_settings;
  std::optional<Icon> default_icon;
  std::vector<TrustedCertificate> trusted_certificates;
  // Placed into every page after all other page scripts (empty: nothing).
  std::string extra_page_script;
  // Where the application keeps its build of the platform's web-process
  // extension (empty: the web processes load none).
  std::filesystem::path web_extensions_dir;
  // Further folders the sandboxed web processes may read (the application's
  // own files), after the extension's.
  std::vector<std::filesystem::path> sandbox_read_paths;
  // What App::restart() starts, asked at the restart (unset: the running
  // executable; an empty answer: nothing).
  std::function<std::string()> restart_program;
  PageCare page_care;
  // Where windows that keep their place (WindowSpec::remember) keep it
  // between runs (empty: nowhere).
  std::filesystem::path window_state_dir;
};

}  // namespace shellkit
