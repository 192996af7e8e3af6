/*
 * Answers a page's calls that make, find, change and remove tray icons. new_tray reads and checks
 * the whole request before it creates a Tray, wraps it in a TrayResource filed under the calling
 * web view and records its name in the shared MenuState. Later calls reach the tray by resource id
 * through tray_arg, or by name through own_tray. MenuState also carries the observers that refresh
 * the trays' menus; ~TrayResource takes the tray's name and observer out of it again.
 */
#include "platform/commands/tray_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/app.hpp"
#include "platform/commands/group.hpp"
#include "platform/tray.hpp"

namespace shellkit::commands {
namespace {

// Holds the owning reference to the menu, since the builder made in set_tray_menu keeps only a
// weak one. The state is weak as well: a resource that outlives MenuState finds it gone and has
// nothing to clean up there.
struct TrayResource : Resource {
  std::unique_ptr<Tray> tray;
  std::shared_ptr<MenuNode> menu;
  std::weak_ptr<MenuState> state;
  std::uint64_t observer = 0;

  // The body runs before the members are destroyed, so the observer, which holds a bare Tray
  // pointer, is removed while the tray still exists.
  ~TrayResource() override {
    if (auto s = state.lock()) {
      if (tray) s->trays.erase(tray->id());
      std::erase_if(s->observers, [&](const auto& o) { return o.first == observer; });
    }
  }
};

Result<std::shared_ptr<TrayResource>> tray_arg(Invocation& inv) {
  auto rid = TRY(inv.arguments().required<std::int64_t>("rid"));
  // Looked up under the caller's web view id, the same id new_tray files the resource under.
  auto tray = inv.app.resources().get<TrayResource>(inv.caller.webview_id, rid);
  if (!tray) return fail("tray " + std::to_string(rid) + " does not exist");
  return tray;
}

// The optional image of `key` (null or absent: none).
Result<std::optional<std::shared_ptr<Image>>> optional_image(Invocation& inv, std::string_view key) {
  // Read as plain JSON first, only to tell an absent or null value from a given one; image_arg
  // then reads the same key and reports a wrong value.
  auto raw = TRY(inv.arguments().optional<nlohmann::json>(key));
  if (!raw) return std::optional<std::shared_ptr<Image>>();
  auto image = TRY(image_arg(inv, key));
  return std::optional<std::shared_ptr<Image>>(image);
}

// Replaces the tray's menu. The old observer goes first, so a tray has one at most, and a null
// menu also clears the builder. Every path returns success, which is why new_tray can drop the
// result.
Status set_tray_menu(App& app, MenuState& state, TrayResource& r, std::shared_ptr<MenuNode> menu,
                     const std::string& window) {
  std::erase_if(state.observers, [&](const auto& o) { return o.first == r.observer; });
  r.observer = 0;
  r.menu = std::move(menu);
  if (!r.menu) {
    r.tray->set_menu_builder(nullptr);
    return {};
  }
  App* a = &app;
  std::weak_ptr<MenuNode> weak = r.menu;
  // The window label is copied in because the builder outlives this call. If the menu is gone by
  // then, an empty one is returned, its floating reference sunk so that the receiver gets a full
  // reference.
  r.tray->set_menu_builder([a, weak, window]() -> GtkWidget* {
    auto m = weak.lock();
    if (!m) return GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    return build_native_menu(*a, m, window);
  });
  Tray* tray = r.tray.get();
  // This number is how the next set_tray_menu or the destructor finds the observer again. Nothing
  // in the lambda keeps the tray alive, so that removal must happen before the tray goes.
  r.observer = state.next_observer++;
  state.observers.emplace_back(r.observer, [tray] { tray->refresh_menu(); });
  return {};
}

// Expects `path` to be resolved already and resolves only `root`. With the base "/tmp", both
// "/tmp" and "/tmp/icons" are inside, while "/tmpx" is not, because its character after the base
// is "x" and not "/". An unset, empty or unresolvable root holds nothing, and "/" is refused since
// it would hold every path.
bool inside(const std::string& path, const char* root) {
  char resolved[PATH_MAX];
  if (!root || !*root || !::realpath(root, resolved)) return false;
  std::string base = resolved;
  if (base == "/") return false;
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/');
}

}  // namespace

// Returns the path with its symbolic links resolved, and all checks after the first look at that
// form: a link in the cache directory that points elsewhere is judged by its target.
Result<std::string> tray_icon_directory(std::string_view path) {
  const std::string text(path);
  // An embedded NUL must be refused here, as c_str() would end at it and a shorter path than the
  // given one would be checked.
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos || text.size() > 4096)
    return fail("tray icon directory `" + text + "` is not an absolute path");
  char resolved[PATH_MAX];
  if (!::realpath(text.c_str(), resolved)) return fail("tray icon directory " + text + ": " + std::strerror(errno));
  struct stat st {};
  if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail("tray icon directory `" + text + "` is not a directory of this user");
  const std::string real = resolved;
  if (!inside(real, g_getenv("XDG_RUNTIME_DIR")) && !inside(real, g_get_tmp_dir()) && !inside(real, g_get_user_cache_dir()))
    return fail("tray icon directory `" + text + "` is outside the runtime, temporary and cache directories");
  return real;
}

namespace {

using NodePtr = std::shared_ptr<MenuNode>;

// The optional menu of the argument "menu" (null or absent: none).
Result<NodePtr> optional_menu(Invocation& inv) {
  auto raw = TRY(inv.arguments().optional<nlohmann::json>("menu"));
  if (!raw) return NodePtr();
  auto m = TRY(menu_arg(inv, "menu"));
  // menu_arg can also yield a single item; only a node that can hold children serves as a tray's
  // menu.
  if (!m->has_children()) return inv.arguments().invalid("menu", "not a menu");
  return m;
}

// The checked form of an optional icon directory (absent: none).
Result<std::optional<std::string>> optional_directory(const std::optional<std::string>& path) {
  if (!path) return std::optional<std::string>();
  auto checked = TRY(tray_icon_directory(*path));
  return std::optional<std::string>(std::move(checked));
}

// What a page asks of a new tray, read in the order pages have always been answered.
struct TrayRequest {
  std::optional<std::string> id;
  std::optional<std::shared_ptr<Image>> icon;
  NodePtr menu;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::optional<std::string> directory;
};

// Moves what was read into `out`; a failed reading keeps its error.
template <class T>
Status take(Result<T> read, T& out) {
  if (!read) return read.error();
  out = std::move(*read);
  return {};
}

// The first reading that fails ends the request with its error, so the order of these lines
// decides which error a page with several wrong arguments sees.
Result<TrayRequest> read_tray_request(Invocation& inv) {
  Args a = inv.arguments();
  TrayRequest r;
  std::optional<std::string> dir;
  TRY(take(a.optional<std::string>("id"), r.id));
  TRY(take(optional_image(inv, "icon"), r.icon));
  TRY(take(optional_menu(inv), r.menu));
  TRY(take(a.optional<std::string>("tooltip"), r.tooltip));
  TRY(take(a.optional<std::string>("title"), r.title));
  TRY(take(a.optional<std::string>("tempDirPath"), dir));
  // These flags have no effect on the tray, but a value of the wrong type still fails the call.
  for (const char* ignored : {"iconAsTemplate", "showMenuOnLeftClick"}) {
    TRY(a.optional<bool>(ignored));
  }
  // The text was read above, but the directory is checked last, so a wrong flag type is reported
  // before a bad directory.
  TRY(take(optional_directory(dir), r.directory));
  return r;
}

Answer new_tray(Invocation& inv, const std::shared_ptr<MenuState>& state) {
  auto request = TRY(read_tray_request(inv));
  // value_or evaluates its argument in any case, so the counter moves on even when the page names
  // its own id.
  std::string tray_id = request.id.value_or("tray-" + std::to_string(state->next_tray++));
  // The application's own tray is not in `trays`, so its id is compared separately.
  if (state->trays.count(tray_id) || (inv.app.tray() && inv.app.tray()->id() == tray_id))
    return fail("a tray with id `" + tray_id + "` already exists");
  TraySpec spec;
  spec.id = tray_id;
  if (request.icon) spec.icon = (*request.icon)->icon();
  spec.tooltip = request.tooltip.value_or("");
  spec.title = request.title;
  auto tray = TRY(Tray::create(inv.app, spec));
  auto r = std::make_shared<TrayResource>();
  r->tray = std::move(tray);
  r->state = state;
  if (request.directory) {
    // On failure `r` is the tray's only owner and nothing is registered yet, so returning here
    // destroys the new tray.
    TRY(r->tray->set_icon_base_directory(*request.directory));
  }
  if (request.menu) (void)set_tray_menu(inv.app, *state, *r, request.menu, inv.caller.window_label);
  std::int64_t rid = inv.app.resources().add(inv.caller.webview_id, r);
  // Recorded last, once the resource id is known. The web view id stored beside it is what
  // own_tray compares.
  state->trays[tray_id] = {inv.caller.webview_id, rid};
  return nlohmann::json{{"rid", rid}, {"id", tray_id}};
}

// The resource of a page's own tray `id`; another web view's resource ids mean nothing here.
std::optional<std::int64_t> own_tray(const Invocation& inv, const MenuState& state, const std::string& id) {
  auto it = state.trays.find(id);
  if (it == state.trays.end() || it->second.first != inv.caller.webview_id) return std::nullopt;
  return it->second.second;
}

Answer get_by_id(Invocation& inv, const MenuState& state) {
  auto id = TRY(inv.arguments().required<std::string>("id"));
  auto rid = own_tray(inv, state, id);
  // An unknown id and another web view's tray both give null, so a page can't tell them apart.
  return rid ? nlohmann::json(*rid) : nlohmann::json(nullptr);
}

Answer remove_by_id(Invocation& inv, const MenuState& state) {
  auto id = TRY(inv.arguments().required<std::string>("id"));
  auto rid = own_tray(inv, state, id);
  if (!rid) return fail("no tray with id `" + id + "`");
  // The entry in `trays` isn't erased here; that is left to ~TrayResource, which runs when the
  // last reference to the resource goes.
  return to_answer(inv.app.resources().close(inv.caller.webview_id, *rid));
}

// ---- commands on a tray

Answer set_icon(Invocation& inv, MenuState&, TrayResource& r) {
  auto icon = TRY(optional_image(inv, "icon"));
  std::optional<Icon> pixels;
  if (icon) pixels = (*icon)->icon();
  return to_answer(r.tray->set_icon(pixels));
}

Answer set_menu(Invocation& inv, MenuState& state, TrayResource& r) {
  auto menu = TRY(optional_menu(inv));
  return to_answer(set_tray_menu(inv.app, state, r, menu, inv.caller.window_label));
}

Answer set_temp_dir_path(Invocation& inv, MenuState&, TrayResource& r) {
  auto path = TRY(inv.arguments().optional<std::string>("path"));
  auto directory = TRY(optional_directory(path));
  // An absent or null path skips the directory check and passes an empty string on.
  return to_answer(r.tray->set_icon_base_directory(directory.value_or("")));
}

// Reads the optional text `key`, then hands it to `set`.
template <class Set>
Answer with_optional_text(Invocation& inv, std::string_view key, Set set) {
  auto text = TRY(inv.arguments().optional<std::string>(key));
  set(std::move(text));
  return nlohmann::json(nullptr);
}

// Reads a flag that this desktop has no use for: checked, then answered.
Answer read_flag(Invocation& inv, std::string_view key) {
  TRY(inv.arguments().required<bool>(key));
  return nlohmann::json(nullptr);
}

struct TrayCommand {
  std::string_view name;
  Answer (*act)(Invocation&, MenuState&, TrayResource&);
};

// Each entry is a plain function pointer, so the lambdas here can't capture; whatever they need
// comes through the three parameters.
constexpr TrayCommand tray_resource_commands[] = {
    {"set_icon", set_icon},
    // The template flag is a macOS notion; the icon is set as it is.
    {"set_icon_with_as_template", set_icon},
    {"set_icon_as_template", [](Invocation& i, MenuState&, TrayResource&) { return read_flag(i, "asTemplate"); }},
    {"set_menu", set_menu},
    {"set_tooltip",
     [](Invocation& i, MenuState&, TrayResource& r) {
       // An absent tooltip becomes empty text, whereas set_title below passes the absence itself
       // on.
       return with_optional_text(i, "tooltip", [&](std::optional<std::string> t) { r.tray->set_tooltip(t.value_or("")); });
     }},
    {"set_title",
     [](Invocation& i, MenuState&, TrayResource& r) {
       return with_optional_text(i, "title", [&](std::optional<std::string> t) { r.tray->set_title(std::move(t)); });
     }},
    {"set_visible",
     [](Invocation& i, MenuState&, TrayResource& r) -> Answer {
       auto visible = TRY(i.arguments().required<bool>("visible"));
       r.tray->set_visible(visible);
       return nlohmann::json(nullptr);
     }},
    {"set_temp_dir_path", set_temp_dir_path},
    // StatusNotifier hosts decide what a click does; they show the menu.
    {"set_show_menu_on_left_click", [](Invocation& i, MenuState&, TrayResource&) { return read_flag(i, "onLeft"); }},
};

}  // namespace

// Every handler holds a share of the state, so MenuState lives at least as long as the table's
// handlers.
CommandTable tray_commands(std::shared_ptr<MenuState> state) {
  CommandTable t;
  t["new"] = answering([state](Invocation& inv) { return new_tray(inv, state); });
  t["get_by_id"] = answering([state](Invocation& inv) { return get_by_id(inv, *state); });
  t["remove_by_id"] = answering([state](Invocation& inv) { return remove_by_id(inv, *state); });
  for (const TrayCommand& c : tray_resource_commands) {
    // tray_arg turns the "rid" argument into the tray, so the functions in the table start from an
    // existing one.
    t[std::string(c.name)] = on_resource(tray_arg, [state, act = c.act](Invocation& inv, const auto& tray) {
      return act(inv, *state, *tray);
    });
  }
  return t;
}

}  // namespace shellkit::commands
