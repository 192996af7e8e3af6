/*
 * Works on paths as text and answers the page commands for them, including lookups of the user's
 * and the application's standard directories. The functions for joining, resolving and containment
 * rest on normalize_path(), which does not consult the file system. Commands check their arguments
 * first, then call these functions and wrap the result as JSON. A standard directory passes
 * through a table of getters in which an empty string means that it is not known, and
 * path_inside() then keeps a page's relative path below it.
 */
#include "platform/commands/path.hpp"

#include <glib.h>

#include <algorithm>

#include "platform/app.hpp"
#include "platform/commands/group.hpp"

namespace shellkit::commands {
namespace {

// Drops empty components, so "/a//b/" gives "a" and "b". The leading separator is lost too, so a
// caller has to remember whether the path was absolute. The parts are views into `path` and must
// not outlive it.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// The last component's span, trailing separators ignored.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The root has no last component, so its base name and extension are empty.
  if (path == "/") return {};
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Does not normalize, and expects a non-empty `a`: an empty one with "logs" would give "/logs", a
// path at the root.
std::string join_dir(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || out.back() != '/') out += '/';
  out += b;
  return out;
}

// A page's path text: bounded, no NUL.
Result<std::string> path_arg(const Args& a, std::string_view key) {
  auto path = TRY(a.required<std::string>(key));
  if (path.size() > max_path_bytes) return a.invalid(key, "longer than " + std::to_string(max_path_bytes) + " bytes");
  // A string can hold a NUL, but C functions stop at it and would use a shorter path than the one
  // checked here.
  if (path.find('\0') != std::string::npos) return a.invalid(key, "contains a NUL byte");
  return path;
}

// The size limit applies to each path on its own, not to their sum.
Result<std::vector<std::string>> paths_arg(const Args& a, std::string_view key) {
  auto paths = TRY(a.required<std::vector<std::string>>(key));
  if (paths.size() > max_path_parts) return a.invalid(key, "more than " + std::to_string(max_path_parts) + " paths");
  for (const auto& p : paths) {
    if (p.size() > max_path_bytes) return a.invalid(key, "a path longer than " + std::to_string(max_path_bytes) + " bytes");
    if (p.find('\0') != std::string::npos) return a.invalid(key, "a path contains a NUL byte");
  }
  return paths;
}

struct NamedDirectory {
  std::string_view name;
  std::string (*get)(const AppInfo&);
};

// GLib returns null for a directory the user has not configured, and keeps ownership of the string
// it does return.
std::string special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  return dir ? dir : "";
}

// Without an identifier the result is empty rather than `base` itself, so the application is not
// handed the directory that all others share.
std::string app_dir(const char* base, const AppInfo& app) {
  return app.identifier.empty() ? "" : join_dir(base, app.identifier);
}

// Each getter returns an empty string when the directory is not known; resolve_directory turns
// that into an error. The names here are also the ones standard_directory_names() lists, in this
// order.
const NamedDirectory directories[] = {
    {"home", [](const AppInfo&) { return std::string(g_get_home_dir()); }},
    {"desktop", [](const AppInfo&) { return special(G_USER_DIRECTORY_DESKTOP); }},
    {"documents", [](const AppInfo&) { return special(G_USER_DIRECTORY_DOCUMENTS); }},
    {"downloads", [](const AppInfo&) { return special(G_USER_DIRECTORY_DOWNLOAD); }},
    {"music", [](const AppInfo&) { return special(G_USER_DIRECTORY_MUSIC); }},
    {"pictures", [](const AppInfo&) { return special(G_USER_DIRECTORY_PICTURES); }},
    {"publicShare", [](const AppInfo&) { return special(G_USER_DIRECTORY_PUBLIC_SHARE); }},
    {"templates", [](const AppInfo&) { return special(G_USER_DIRECTORY_TEMPLATES); }},
    {"videos", [](const AppInfo&) { return special(G_USER_DIRECTORY_VIDEOS); }},
    {"cache", [](const AppInfo&) { return std::string(g_get_user_cache_dir()); }},
    {"config", [](const AppInfo&) { return std::string(g_get_user_config_dir()); }},
    {"data", [](const AppInfo&) { return std::string(g_get_user_data_dir()); }},
    {"localData", [](const AppInfo&) { return std::string(g_get_user_data_dir()); }},
    {"state", [](const AppInfo&) { return std::string(g_get_user_state_dir()); }},
    {"runtime", [](const AppInfo&) {
       // GLib falls back to the cache directory; only a real runtime directory counts.
       const char* dir = g_getenv("XDG_RUNTIME_DIR");
       // A relative value counts as not set.
       return std::string(dir && g_path_is_absolute(dir) ? dir : "");
     }},
    {"temp", [](const AppInfo&) { return std::string(g_get_tmp_dir()); }},
    {"fonts", [](const AppInfo&) { return join_dir(g_get_user_data_dir(), "fonts"); }},
    {"executable", [](const AppInfo&) { return join_dir(g_get_home_dir(), ".local/bin"); }},
    {"appCache", [](const AppInfo& a) { return app_dir(g_get_user_cache_dir(), a); }},
    {"appConfig", [](const AppInfo& a) { return app_dir(g_get_user_config_dir(), a); }},
    {"appData", [](const AppInfo& a) { return app_dir(g_get_user_data_dir(), a); }},
    {"appLocalData", [](const AppInfo& a) { return app_dir(g_get_user_data_dir(), a); }},
    {"appLog", [](const AppInfo& a) {
       std::string d = app_dir(g_get_user_state_dir(), a);
       // An empty result has to stay empty, as joining it would give "/logs".
       return d.empty() ? d : join_dir(d, "logs");
     }},
};

}  // namespace

// Resolves "." and ".." by text alone, so "/a/./b/../c" becomes "/a/c" whether or not "b" exists
// or is a link. Repeated and trailing separators vanish.
std::string normalize_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view part : split(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." removes the component before it, unless that is itself a ".." kept earlier. With
      // nothing to remove, a relative path keeps it, so "a/../../b" becomes "../b", while an
      // absolute one drops it, so "/../b" becomes "/b".
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!absolute) out.push_back(part);
      continue;
    }
    out.push_back(part);
  }
  std::string text = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) text += '/';
    text += out[i];
  }
  // Only a relative path can end up empty here, as "a/.." does; the root keeps its "/".
  return text.empty() ? "." : text;
}

// A later part that starts with "/" does not start over: "/a" and "/b" give "/a/b". In
// resolve_paths() it does. No parts, or only empty ones, give ".".
std::string join_paths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize_path(joined);
}

std::string resolve_paths(const std::vector<std::string>& parts, std::string_view cwd) {
  std::vector<std::string> used;
  bool absolute = false;
  // Walks from the last part back to the nearest absolute one and ignores all before it: "/a",
  // "b", "/c", "d" resolve to "/c/d".
  for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    used.insert(used.begin(), *it);
    absolute = it->front() == '/';
  }
  // Reached with relative or no parts, so an empty list resolves to `cwd`. The result is absolute
  // only if `cwd` is.
  if (!absolute) used.insert(used.begin(), std::string(cwd));
  return normalize_path(join_paths(used));
}

// Does not normalize: "a/.." gives "a". Trailing separators are ignored, so "/a/b/" gives "/a",
// and a bare name gives ".".
std::string path_dirname(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // Empty means the only separator left was the leading one, as in "/a", whose directory is the
  // root.
  return dir.empty() ? "/" : std::string(dir);
}

std::string path_basename(std::string_view path, std::string_view ext) {
  std::string_view base = last_component(path);
  // The name must be longer than the suffix, so ".txt" without ".txt" stays ".txt" instead of
  // becoming empty.
  if (!ext.empty() && base.size() > ext.size() && base.substr(base.size() - ext.size()) == ext)
    base.remove_suffix(ext.size());
  return std::string(base);
}

std::string path_extname(std::string_view path) {
  std::string_view base = last_component(path);
  auto dot = base.rfind('.');
  // A dot in front marks a hidden file, not an extension: ".profile" gives "", "a.tar.gz" gives
  // ".gz". ".." needs its own test because its last dot is at index 1.
  if (dot == std::string_view::npos || dot == 0 || base == "..") return "";
  return std::string(base.substr(dot));
}

// Nothing means the name is unknown; an empty string means the name is known but this system has
// no such directory. Callers have to tell the two apart.
std::optional<std::string> standard_directory(std::string_view name, const AppInfo& app) {
  for (const auto& d : directories) {
    if (d.name == name) return d.get(app);
  }
  return std::nullopt;
}

// Built once, on the first call. The views point to string literals, so they stay valid.
const std::vector<std::string_view>& standard_directory_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> n;
    for (const auto& d : directories) n.push_back(d.name);
    return n;
  }();
  return names;
}

Result<std::string> path_inside(std::string_view base, std::string_view relative) {
  if (!relative.empty() && relative.front() == '/') return fail("path `" + std::string(relative) + "` is not relative");
  std::string inner = normalize_path(relative);
  // Normalizing leaves ".." only at the front of a relative path, so looking at the start is
  // enough. "a/../../b" is refused as "../b", while a name such as "..b" passes.
  if (inner == ".." || inner.rfind("../", 0) == 0)
    return fail("path `" + std::string(relative) + "` leads outside its directory");
  // A path that cancels itself out, like "a/..", means the base directory.
  return inner == "." ? std::string(base) : join_dir(base, inner);
}

namespace {

// A command that answers op(path).
Command path_op(std::string (*op)(std::string_view)) {
  // `op` gets a view of the local `path`, which is fine because it returns a string of its own.
  return answering([op](Invocation& inv) -> Result<nlohmann::json> {
    auto path = TRY(path_arg(inv.arguments(), "path"));
    return nlohmann::json(op(path));
  });
}

}  // namespace

CommandTable path_commands() {
  CommandTable t;
  t["normalize"] = path_op(normalize_path);
  t["join"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto paths = TRY(paths_arg(inv.arguments(), "paths"));
    return nlohmann::json(join_paths(paths));
  });
  t["resolve"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto paths = TRY(paths_arg(inv.arguments(), "paths"));
    // GLib allocates this string for the caller, so it is freed once resolve_paths() has built its
    // result.
    char* cwd = g_get_current_dir();
    std::string resolved = resolve_paths(paths, cwd);
    g_free(cwd);
    return nlohmann::json(resolved);
  });
  t["dirname"] = path_op(path_dirname);
  t["basename"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    Args a = inv.arguments();
    auto path = TRY(path_arg(a, "path"));
    auto ext = TRY(a.optional<std::string>("ext"));
    // Without "ext" nothing is stripped.
    return nlohmann::json(path_basename(path, ext.value_or("")));
  });
  t["extname"] = path_op(path_extname);
  t["is_absolute"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto path = TRY(path_arg(inv.arguments(), "path"));
    return nlohmann::json(!path.empty() && path.front() == '/');
  });
  t["resolve_directory"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    Args a = inv.arguments();
    auto name = TRY(a.required<std::string>("directory"));
    auto path = TRY(a.optional<std::string>("path"));
    auto dir = standard_directory(name, inv.app.info());
    if (!dir) return a.invalid("directory", "unknown directory `" + name + "`");
    // Has to come before path_inside(), which would turn an empty base and "x" into "/x".
    if (dir->empty()) return fail("the " + name + " directory is not known on this system");
    if (!path || path->empty()) return nlohmann::json(*dir);
    // path_arg() demands its key, so the same limits are repeated here for an optional one.
    if (path->size() > max_path_bytes || path->find('\0') != std::string::npos)
      return a.invalid("path", "not a path of at most " + std::to_string(max_path_bytes) + " bytes");
    auto inside = TRY(path_inside(*dir, *path));
    return nlohmann::json(inside);
  });
  return t;
}

}  // namespace shellkit::commands
