/*
 * Starts programs through GLib without waiting for them, in an environment cleared of settings
 * meant for this process or its web processes. Both public functions go through spawn() and differ
 * only in the restart mark they pass. A failed start comes back as the text of an errno value, and
 * a started child is reaped later from the main loop.
 */
#include "platform/process.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/gobject.hpp"
#include "platform/sandbox.hpp"

namespace shellkit {

namespace {

using Environment = GStrvPtr;

// The GStreamer registry chosen for the web processes is theirs alone.
bool names_web_process_registry(const char* value) {
  if (!value) return false;
  // Only the name of the folder holding the file is compared, so a registry the user keeps in a
  // folder of another name is passed on.
  std::filesystem::path folder = std::filesystem::path(value).parent_path();
  return folder.filename() == web_process_registry_folder;
}

// This process's environment without the restart mark and the web processes'
// own settings, plus `mark` when set.
Environment child_environment(const std::string& mark) {
  const std::string name(restart_mark_env);
  // The mark goes even when a new one follows or none is wanted; otherwise a process that was
  // itself started as a successor would pass its predecessor's id to its children.
  Environment env(g_environ_unsetenv(g_get_environ(), name.c_str()));
  if (names_web_process_registry(g_environ_getenv(env.get(), "GST_REGISTRY"))) {
    // GLib takes over the array it is given and returns the one to use from then on, hence
    // release() before the call and reset() with the result.
    env.reset(g_environ_unsetenv(env.release(), "GST_REGISTRY"));
  }
  if (!mark.empty()) env.reset(g_environ_setenv(env.release(), name.c_str(), mark.c_str(), TRUE));
  return env;
}

Result<long> spawn(const std::vector<std::string>& argv, const std::string& mark) {
  if (argv.empty()) return fail(os_error_text(EINVAL));
  Environment env = child_environment(mark);
  std::vector<char*> raw;
  // The pointers borrow the strings of `argv`, which outlive the call; GLib finds the end by the
  // null pointer added last.
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  GPid pid = 0;
  GErrorSlot error;
  int spawn_errno = 0;
  // With G_SPAWN_DO_NOT_REAP_CHILD GLib leaves the child to us; a child watch reaps it.
  gboolean ok = g_spawn_async(nullptr, raw.data(), env.get(),
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN), nullptr, nullptr,
                              &pid, error.out());
  if (!ok) {
    // GLib maps exec failures onto GSpawnError; recover the errno it came from.
    if (error && error.get()->domain == G_SPAWN_ERROR) {
      switch (error.get()->code) {
        case G_SPAWN_ERROR_NOENT: spawn_errno = ENOENT; break;
        case G_SPAWN_ERROR_ACCES: spawn_errno = EACCES; break;
        case G_SPAWN_ERROR_PERM: spawn_errno = EPERM; break;
        case G_SPAWN_ERROR_NOMEM: spawn_errno = ENOMEM; break;
        case G_SPAWN_ERROR_NOEXEC: spawn_errno = ENOEXEC; break;
        case G_SPAWN_ERROR_ISDIR: spawn_errno = EISDIR; break;
        case G_SPAWN_ERROR_TOO_BIG: spawn_errno = E2BIG; break;
        case G_SPAWN_ERROR_NAMETOOLONG: spawn_errno = ENAMETOOLONG; break;
        case G_SPAWN_ERROR_LOOP: spawn_errno = ELOOP; break;
        case G_SPAWN_ERROR_TXTBUSY: spawn_errno = ETXTBSY; break;
        case G_SPAWN_ERROR_IO: spawn_errno = EIO; break;
        case G_SPAWN_ERROR_NFILE: spawn_errno = ENFILE; break;
        case G_SPAWN_ERROR_MFILE: spawn_errno = EMFILE; break;
        case G_SPAWN_ERROR_INVAL: spawn_errno = EINVAL; break;
        case G_SPAWN_ERROR_LIBBAD: spawn_errno = ELIBBAD; break;
        // Codes without a case of their own, such as a failed fork, are reported as EIO.
        default: spawn_errno = EIO; break;
      }
    } else {
      spawn_errno = EIO;
    }
    return fail(os_error_text(spawn_errno));
  }
  // The watch sits on the default main context, so an ended child is reaped only while that loop
  // runs. Its exit status is ignored.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return static_cast<long>(pid);
}

}  // namespace

Status spawn_detached(const std::vector<std::string>& argv) {
  // An empty mark leaves restart_mark_env unset in the child; the returned id is dropped.
  TRY(spawn(argv, {}));
  return {};
}

Result<long> spawn_successor(const std::vector<std::string>& argv) {
  // The mark is this process's id in decimal, so process 4321 passes "4321".
  return spawn(argv, std::to_string(static_cast<long>(getpid())));
}

}  // namespace shellkit
