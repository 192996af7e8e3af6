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

struct TrayResource : Resource {
  std::unique_ptr<Tray> tray;
  std::shared_ptr<MenuNode> menu;
  std::weak_ptr<MenuState> state;
  std::uint64_t observer = 0;

  ~TrayResource() override {
    if (auto s = state.lock()) {
      if (tray) s->trays.erase(tray->id());
      std::erase_if(s->observers, [&](const auto& o) { return o.first == observer; });
    }
  }
};

Result<std::shared_ptr<TrayResource>> tray_arg(Invocation& inv) {
  auto rid = inv.arguments().required<std::int64_t>("rid");
  if (!rid) return rid.error();
  auto tray = inv.app.resources().get<TrayResource>(inv.caller.webview_id, *rid);
  if (!tray) return fail("tray " + std::to_string(*rid) + " does not exist");
  return tray;
}

// The optional image of `key` (null or absent: none).
Result<std::optional<std::shared_ptr<Image>>> optional_image(Invocation& inv, std::string_view key) {
  auto raw = inv.arguments().optional<nlohmann::json>(key);
  if (!raw) return raw.error();
  if (!*raw) return std::optional<std::shared_ptr<Image>>();
  auto image = image_arg(inv, key);
  if (!image) return image.error();
  return std::optional<std::shared_ptr<Image>>(*image);
}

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
  r.tray->set_menu_builder([a, weak, window]() -> GtkWidget* {
    auto m = weak.lock();
    if (!m) return GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    return build_native_menu(*a, m, window);
  });
  Tray* tray = r.tray.get();
  r.observer = state.next_observer++;
  state.observers.emplace_back(r.observer, [tray] { tray->refresh_menu(); });
  return {};
}

bool inside(const std::string& path, const char* root) {
  char resolved[PATH_MAX];
  if (!root || !*root || !::realpath(root, resolved)) return false;
  std::string base = resolved;
  if (base == "/") return false;
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/');
}

}  // namespace

Result<std::string> tray_icon_directory(std::string_view path) {
  const std::string text(path);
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

CommandTable tray_commands(std::shared_ptr<MenuState> state) {
  CommandTable t;
  t["new"] = answering([state](Invocation& inv) -> Result<nlohmann::json> {
    Args a = inv.arguments();
    auto id = a.optional<std::string>("id");
    if (!id) return id.error();
    auto icon = optional_image(inv, "icon");
    if (!icon) return icon.error();
    auto menu_raw = a.optional<nlohmann::json>("menu");
    if (!menu_raw) return menu_raw.error();
    std::shared_ptr<MenuNode> menu;
    if (*menu_raw) {
      auto m = menu_arg(inv, "menu");
      if (!m) return m.error();
      if (!(*m)->has_children()) return a.invalid("menu", "not a menu");
      menu = *m;
    }
    auto tooltip = a.optional<std::string>("tooltip");
    if (!tooltip) return tooltip.error();
    auto title = a.optional<std::string>("title");
    if (!title) return title.error();
    auto dir = a.optional<std::string>("tempDirPath");
    if (!dir) return dir.error();
    for (const char* ignored : {"iconAsTemplate", "showMenuOnLeftClick"}) {
      if (auto flag = a.optional<bool>(ignored); !flag) return flag.error();
    }
    std::optional<std::string> base;
    if (*dir) {
      auto checked = tray_icon_directory(**dir);
      if (!checked) return checked.error();
      base = *checked;
    }

    std::string tray_id = id->value_or("tray-" + std::to_string(state->next_tray++));
    if (state->trays.count(tray_id) || (inv.app.tray() && inv.app.tray()->id() == tray_id))
      return fail("a tray with id `" + tray_id + "` already exists");
    TraySpec spec;
    spec.id = tray_id;
    if (*icon) spec.icon = (**icon)->icon();
    spec.tooltip = tooltip->value_or("");
    spec.title = *title;
    auto tray = Tray::create(inv.app, spec);
    if (!tray) return tray.error();
    auto r = std::make_shared<TrayResource>();
    r->tray = std::move(*tray);
    r->state = state;
    if (base) {
      if (auto s = r->tray->set_icon_base_directory(*base); !s) return s.error();
    }
    if (menu) (void)set_tray_menu(inv.app, *state, *r, menu, inv.caller.window_label);
    std::int64_t rid = inv.app.resources().add(inv.caller.webview_id, r);
    state->trays[tray_id] = {inv.caller.webview_id, rid};
    return nlohmann::json{{"rid", rid}, {"id", tray_id}};
  });
  t["get_by_id"] = answering([state](Invocation& inv) -> Result<nlohmann::json> {
    auto id = inv.arguments().required<std::string>("id");
    if (!id) return id.error();
    auto it = state->trays.find(*id);
    // Only the page's own trays: another web view's resource ids mean nothing here.
    if (it == state->trays.end() || it->second.first != inv.caller.webview_id) return nlohmann::json(nullptr);
    return nlohmann::json(it->second.second);
  });
  t["remove_by_id"] = answering([state](Invocation& inv) -> Result<nlohmann::json> {
    auto id = inv.arguments().required<std::string>("id");
    if (!id) return id.error();
    auto it = state->trays.find(*id);
    if (it == state->trays.end() || it->second.first != inv.caller.webview_id)
      return fail("no tray with id `" + *id + "`");
    const std::int64_t rid = it->second.second;
    if (auto s = inv.app.resources().close(inv.caller.webview_id, rid); !s) return s.error();
    return nlohmann::json(nullptr);
  });
  t["set_icon"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto r = tray_arg(inv);
    if (!r) return r.error();
    auto icon = optional_image(inv, "icon");
    if (!icon) return icon.error();
    std::optional<Icon> pixels;
    if (*icon) pixels = (**icon)->icon();
    if (auto s = (*r)->tray->set_icon(pixels); !s) return s.error();
    return nlohmann::json(nullptr);
  });
  // The template flag is a macOS notion; the icon is set as it is.
  t["set_icon_with_as_template"] = t["set_icon"];
  t["set_icon_as_template"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto r = tray_arg(inv);
    if (!r) return r.error();
    auto flag = inv.arguments().required<bool>("asTemplate");
    if (!flag) return flag.error();
    return nlohmann::json(nullptr);
  });
  t["set_menu"] = answering([state](Invocation& inv) -> Result<nlohmann::json> {
    auto r = tray_arg(inv);
    if (!r) return r.error();
    auto raw = inv.arguments().optional<nlohmann::json>("menu");
    if (!raw) return raw.error();
    std::shared_ptr<MenuNode> menu;
    if (*raw) {
      auto m = menu_arg(inv, "menu");
      if (!m) return m.error();
      if (!(*m)->has_children()) return inv.arguments().invalid("menu", "not a menu");
      menu = *m;
    }
    if (auto s = set_tray_menu(inv.app, *state, **r, menu, inv.caller.window_label); !s) return s.error();
    return nlohmann::json(nullptr);
  });
  t["set_tooltip"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto r = tray_arg(inv);
    if (!r) return r.error();
    auto tooltip = inv.arguments().optional<std::string>("tooltip");
    if (!tooltip) return tooltip.error();
    (*r)->tray->set_tooltip(tooltip->value_or(""));
    return nlohmann::json(nullptr);
  });
  t["set_title"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto r = tray_arg(inv);
    if (!r) return r.error();
    auto title = inv.arguments().optional<std::string>("title");
    if (!title) return title.error();
    (*r)->tray->set_title(*title);
    return nlohmann::json(nullptr);
  });
  t["set_visible"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto r = tray_arg(inv);
    if (!r) return r.error();
    auto visible = inv.arguments().required<bool>("visible");
    if (!visible) return visible.error();
    (*r)->tray->set_visible(*visible);
    return nlohmann::json(nullptr);
  });
  t["set_temp_dir_path"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto r = tray_arg(inv);
    if (!r) return r.error();
    auto path = inv.arguments().optional<std::string>("path");
    if (!path) return path.error();
    std::string base;
    if (*path) {
      auto checked = tray_icon_directory(**path);
      if (!checked) return checked.error();
      base = *checked;
    }
    if (auto s = (*r)->tray->set_icon_base_directory(base); !s) return s.error();
    return nlohmann::json(nullptr);
  });
  // StatusNotifier hosts decide what a click does; they show the menu.
  t["set_show_menu_on_left_click"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto r = tray_arg(inv);
    if (!r) return r.error();
    auto flag = inv.arguments().required<bool>("onLeft");
    if (!flag) return flag.error();
    return nlohmann::json(nullptr);
  });
  return t;
}

}  // namespace shellkit::commands
