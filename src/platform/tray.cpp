#include "platform/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "platform/app.hpp"
#include "platform/gobject.hpp"
#include "platform/log.hpp"

namespace shellkit {

namespace {

// Shown when the application gives no icon of its own.
constexpr const char* generic_icon_name = "application-x-executable";

bool valid_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A private directory holding one icon file; both are removed with it.
class IconDir {
 public:
  IconDir() = default;
  IconDir(const IconDir&) = delete;
  IconDir& operator=(const IconDir&) = delete;
  ~IconDir() {
    if (!file_.empty() && ::unlink(file_.c_str()) != 0 && errno != ENOENT)
      log::warning("cannot remove the tray icon " + file_ + ": " + std::strerror(errno));
    if (!path_.empty() && ::rmdir(path_.c_str()) != 0 && errno != ENOENT)
      log::warning("cannot remove the tray icon directory " + path_ + ": " + std::strerror(errno));
  }

  // Makes <base>/<prefix>-XXXXXX with mode 0700; by default the base is the
  // runtime directory, else the temporary directory.
  Status create(const std::string& prefix, std::string base = {}) {
    if (base.empty()) {
      const char* runtime = g_getenv("XDG_RUNTIME_DIR");
      if (runtime && g_path_is_absolute(runtime) && g_file_test(runtime, G_FILE_TEST_IS_DIR)) base = runtime;
      else base = g_get_tmp_dir();
    }
    std::string templ = base + "/" + prefix + "-XXXXXX";
    if (!g_mkdtemp_full(templ.data(), 0700))
      return fail("cannot create the tray icon directory in " + base + ": " + std::strerror(errno));
    path_ = std::move(templ);
    return {};
  }

  // Writes the icon as <dir>/<name>.png.
  Status write_png(const Icon& icon, const std::string& name) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
      return fail("the tray icon is not " + std::to_string(icon.width) + "x" + std::to_string(icon.height) +
                  " RGBA pixels");
    // The pixbuf borrows the pixels only until it is saved below.
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
        icon.width * 4, nullptr, nullptr));
    if (!pixbuf) return fail("cannot make an image of the tray icon");
    std::string file = path_ + "/" + name + ".png";
    GErrorSlot err;
    if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", err.out(), nullptr)) {
      ::unlink(file.c_str());
      return fail("cannot write the tray icon " + file + ": " + err.message());
    }
    if (!file_.empty() && file_ != file) ::unlink(file_.c_str());
    file_ = std::move(file);
    return {};
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string file_;
};

// What an item's "activate" signal carries: the application and the item id.
struct Activation {
  App* app;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  a->app->dispatch_menu_event(MenuEvent{a->id});
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

}  // namespace

Result<MenuItem> make_menu_item(std::string id, std::string text, bool enabled, std::string accelerator) {
  if (id.empty()) return fail("menu item id is empty");
  if (!accelerator.empty()) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
    if (key == 0) return fail("invalid accelerator `" + accelerator + "` for menu item `" + id + "`");
  }
  return MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
}

Result<Menu> make_menu(std::vector<MenuItem> items) {
  std::set<std::string_view> seen;
  for (const auto& item : items) {
    if (item.id.empty()) return fail("menu item id is empty");
    if (!seen.insert(item.id).second) return fail("duplicate menu item id `" + item.id + "`");
  }
  return Menu{std::move(items)};
}

// libayatana-appindicator 0.5.92 looks up the StatusNotifierWatcher and the
// session bus connection in two independent asynchronous steps. When the
// watcher's name is already owned and the lookup of the name finishes first,
// the library builds its watcher proxy on a connection it does not have yet
// (a GLib-GIO critical) and never registers the item. The tray therefore
// watches the watcher's name itself and, when a watcher is present but the
// indicator is still not connected to it a while later, builds the indicator
// again.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr guint connect_check_ms = 2000;
constexpr int max_rebuilds = 3;

struct Tray::Impl {
  App* app = nullptr;
  std::string id;
  std::string icon_name;  // empty: the generic icon
  std::string tooltip;
  std::optional<std::string> title;
  std::vector<MenuItem> items;
  std::function<GtkWidget*()> menu_builder;  // set: the menu in place of `items`
  std::optional<Icon> icon;                  // over icon_pixels, kept for a move to another directory
  std::string icon_pixels;
  std::string owner;                         // the package name, in file names
  std::string icon_prefix;                   // "<owner>-<id>"
  int icon_serial = 0;
  bool visible = true;
  std::unique_ptr<IconDir> icon_dir = std::make_unique<IconDir>();

  // The indicator and the menu it shows; rebuilt together.
  GtkWidget* menu = nullptr;  // owned: sunk on creation
  GObjectPtr<AppIndicator> indicator;

  guint watcher_watch = 0;
  bool watcher_present = false;
  guint check_timer = 0;
  int rebuilds = 0;

  ~Impl() {
    if (check_timer) g_source_remove(check_timer);
    if (watcher_watch) g_bus_unwatch_name(watcher_watch);
    drop_indicator();
  }

  Status build_indicator();
  void drop_indicator();
  Status build_menu();
  Status write_icon(IconDir& dir);
  void schedule_check();
  bool connected() const;
};

Status Tray::Impl::build_menu() {
  if (menu_builder) {
    menu = menu_builder();
    if (!menu) return fail("cannot create the tray menu");
    return {};
  }
  GtkWidget* fresh = gtk_menu_new();
  if (!fresh) return fail("cannot create the tray menu");
  menu = GTK_WIDGET(g_object_ref_sink(fresh));
  GtkAccelGroup* accels = nullptr;
  for (const MenuItem& item : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    if (!widget) return fail("cannot create the menu item `" + item.id + "`");
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.accelerator.empty()) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(item.accelerator.c_str(), &key, &mods);
      if (!accels) {
        accels = gtk_accel_group_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accels);
        g_object_unref(accels);  // the menu keeps it
      }
      gtk_widget_add_accelerator(widget, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
    }
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new Activation{app, item.id},
                          free_activation, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }
  return {};
}

// The icon under the next file name in `dir`.
Status Tray::Impl::write_icon(IconDir& dir) {
  if (!icon) return {};
  if (dir.path().empty()) {
    if (auto made = dir.create(owner + "-tray"); !made) return made;
  }
  std::string name = icon_serial == 0 ? icon_prefix : icon_prefix + "-" + std::to_string(icon_serial);
  if (auto written = dir.write_png(*icon, name); !written) return written;
  ++icon_serial;
  icon_name = std::move(name);
  return {};
}

Status Tray::Impl::build_indicator() {
  if (auto built = build_menu(); !built) return built;

  const char* name = icon_name.empty() ? generic_icon_name : icon_name.c_str();
  const char* theme_path = icon_dir->path().empty() ? nullptr : icon_dir->path().c_str();
  indicator = GObjectPtr<AppIndicator>::adopt(
      app_indicator_new_with_path(id.c_str(), name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, theme_path));
  if (!indicator) return fail("cannot create the tray indicator `" + id + "`");
  AppIndicator* ind = indicator.get();
  app_indicator_set_icon_full(ind, name, tooltip.c_str());
  app_indicator_set_title(ind, tooltip.c_str());
  if (title) app_indicator_set_label(ind, title->c_str(), title->c_str());
  app_indicator_set_menu(ind, GTK_MENU(menu));
  app_indicator_set_status(ind, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return {};
}

void Tray::Impl::drop_indicator() {
  if (indicator) {
    // After the failed start above the library holds a reference of its own:
    // dispose takes the item off the bus all the same. Otherwise ours is the
    // last reference, and a second dispose would free the library's parts twice.
    if (G_OBJECT(indicator.get())->ref_count > 1) g_object_run_dispose(G_OBJECT(indicator.get()));
    indicator.reset();
  }
  if (menu) {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    menu = nullptr;
  }
}

bool Tray::Impl::connected() const {
  gboolean yes = FALSE;
  if (indicator) g_object_get(indicator.get(), "connected", &yes, nullptr);
  return yes;
}

void Tray::Impl::schedule_check() {
  if (check_timer) return;
  check_timer = g_timeout_add(
      connect_check_ms,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        self->check_timer = 0;
        if (!self->watcher_present || self->connected() || self->rebuilds >= max_rebuilds) return G_SOURCE_REMOVE;
        ++self->rebuilds;
        log::warning("tray `" + self->id + "` did not reach the StatusNotifierWatcher; building it again");
        self->drop_indicator();
        if (auto built = self->build_indicator(); !built) {
          log::error("cannot rebuild the tray `" + self->id + "`: " + built.message());
          return G_SOURCE_REMOVE;
        }
        self->schedule_check();
        return G_SOURCE_REMOVE;
      },
      this);
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

const std::string& Tray::id() const { return impl_->id; }
const std::string& Tray::icon_theme_path() const { return impl_->icon_dir->path(); }
const std::string& Tray::icon_name() const { return impl_->icon_name; }

Status Tray::set_icon(const std::optional<Icon>& icon) {
  if (!icon) {
    impl_->icon.reset();
    impl_->icon_name.clear();
  } else {
    impl_->icon_pixels.assign(icon->rgba);
    impl_->icon = Icon{icon->width, icon->height, impl_->icon_pixels};
    if (auto written = impl_->write_icon(*impl_->icon_dir); !written) return written;
  }
  if (AppIndicator* ind = impl_->indicator.get()) {
    const char* name = impl_->icon_name.empty() ? generic_icon_name : impl_->icon_name.c_str();
    if (!impl_->icon_dir->path().empty()) app_indicator_set_icon_theme_path(ind, impl_->icon_dir->path().c_str());
    app_indicator_set_icon_full(ind, name, impl_->tooltip.c_str());
  }
  return {};
}

void Tray::set_tooltip(std::string tooltip) {
  impl_->tooltip = std::move(tooltip);
  if (AppIndicator* ind = impl_->indicator.get()) {
    const char* name = impl_->icon_name.empty() ? generic_icon_name : impl_->icon_name.c_str();
    app_indicator_set_icon_full(ind, name, impl_->tooltip.c_str());
    app_indicator_set_title(ind, impl_->tooltip.c_str());
  }
}

void Tray::set_title(std::optional<std::string> title) {
  impl_->title = std::move(title);
  if (AppIndicator* ind = impl_->indicator.get()) {
    const char* text = impl_->title ? impl_->title->c_str() : "";
    app_indicator_set_label(ind, text, text);
  }
}

void Tray::set_visible(bool visible) {
  impl_->visible = visible;
  if (AppIndicator* ind = impl_->indicator.get())
    app_indicator_set_status(ind, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

Status Tray::set_icon_base_directory(const std::string& base) {
  auto dir = std::make_unique<IconDir>();
  if (auto made = dir->create(impl_->owner + "-tray", base); !made) return made;
  if (auto written = impl_->write_icon(*dir); !written) return written;
  impl_->icon_dir = std::move(dir);  // the old directory and its file go
  if (AppIndicator* ind = impl_->indicator.get()) {
    if (!impl_->icon_name.empty()) {
      app_indicator_set_icon_theme_path(ind, impl_->icon_dir->path().c_str());
      app_indicator_set_icon_full(ind, impl_->icon_name.c_str(), impl_->tooltip.c_str());
    }
  }
  return {};
}

void Tray::set_menu_builder(std::function<GtkWidget*()> build) {
  impl_->menu_builder = std::move(build);
  refresh_menu();
}

void Tray::refresh_menu() {
  AppIndicator* ind = impl_->indicator.get();
  if (!ind) return;
  GtkWidget* old = impl_->menu;
  impl_->menu = nullptr;
  if (auto built = impl_->build_menu(); !built) {
    log::error("cannot rebuild the menu of tray `" + impl_->id + "`: " + built.message());
    impl_->menu = old;
    return;
  }
  app_indicator_set_menu(ind, GTK_MENU(impl_->menu));
  if (old) {
    gtk_widget_destroy(old);
    g_object_unref(old);
  }
}

Result<std::unique_ptr<Tray>> Tray::create(App& app, const TraySpec& spec) {
  if (!app.on_main_thread()) return fail("the tray is created on the main thread");
  if (!valid_name(spec.id)) return fail("invalid tray id `" + spec.id + "`");
  // Recheck what a caller may have put together by hand.
  if (auto menu = make_menu(spec.menu.items); !menu) return menu.error();

  auto impl = std::make_unique<Impl>();
  impl->app = &app;
  impl->id = spec.id;
  impl->tooltip = spec.tooltip;
  impl->title = spec.title;
  impl->items = spec.menu.items;

  const std::string& package = app.info().package_name;
  const std::string owner = valid_name(package) ? package : std::string("shellkit");
  // The name is the file's: hosts look it up in the announced theme path.
  impl->owner = owner;
  impl->icon_prefix = owner + "-" + spec.id;
  if (spec.icon) {
    impl->icon = Icon{spec.icon->width, spec.icon->height, {}};
    impl->icon_pixels.assign(spec.icon->rgba);
    impl->icon->rgba = impl->icon_pixels;
    if (auto written = impl->write_icon(*impl->icon_dir); !written) return written.error();
  }
  if (auto built = impl->build_indicator(); !built) return built.error();

  impl->watcher_watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->watcher_present = true;
        self->rebuilds = 0;
        self->schedule_check();
      },
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->watcher_present = false; },
      impl.get(), nullptr);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace shellkit
