#include "platform/sandbox.hpp"

#include <unistd.h>

#include "platform/gobject.hpp"

namespace shellkit {
namespace {

// The programs the engine runs, at the paths it was built with.
constexpr const char* bwrap_program = "/usr/bin/bwrap";
constexpr const char* dbus_proxy_program = "/usr/bin/xdg-dbus-proxy";

}  // namespace

Status probe_web_sandbox() {
  for (const char* program : {bwrap_program, dbus_proxy_program}) {
    if (access(program, X_OK) != 0) return fail(std::string(program) + " is not installed");
  }
  const char* argv[] = {bwrap_program, "--ro-bind", "/", "/", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                        "--unshare-net", "--die-with-parent", "--dev", "/dev", "--proc", "/proc", "true", nullptr};
  GErrorSlot err;
  gint status = 0;
  gchar* out = nullptr;
  gchar* errors = nullptr;
  gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                              &out, &errors, &status, err.out());
  std::string error_text = errors ? errors : "";
  g_free(out);
  g_free(errors);
  if (!ran) return fail("bubblewrap cannot be started: " + err.message());
  GErrorSlot exit_error;
  if (!g_spawn_check_wait_status(status, exit_error.out())) {
    while (!error_text.empty() && (error_text.back() == '\n' || error_text.back() == '\r')) error_text.pop_back();
    if (error_text.size() > 300) error_text.resize(300);
    return fail("bubblewrap cannot create the sandbox here: " + (error_text.empty() ? exit_error.message() : error_text));
  }
  return {};
}

Status enable_web_sandbox(WebKitWebContext* context, const std::vector<std::filesystem::path>& read_only_paths) {
  if (auto probe = probe_web_sandbox(); !probe) return probe;
  for (const auto& path : read_only_paths) {
    if (!path.empty() && path.is_absolute()) webkit_web_context_add_path_to_sandbox(context, path.c_str(), TRUE);
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  return {};
}

}  // namespace shellkit
