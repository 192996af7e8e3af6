#include "platform/tray.hpp"

#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "platform/app.hpp"
#include "platform/gobject.hpp"
#include "platform/core/log.hpp"
#include "platform/core/plain_name.hpp"
#include "platform/status_notifier_item.hpp"
#include "platform/tray_menu_window.hpp"
#include "platform/unique_handle.hpp"

namespace shellkit {

namespace {

// Shown when the application gives no icon of its own.
constexpr const char* generic_icon_name = "application-x-executable";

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

// Destroys a menu and drops the reference it was sunk with.
void destroy_menu(GtkWidget*& menu) {
  if (!menu) return;
  auto owned = GObjectPtr<GtkWidget>::adopt(std::exchange(menu, nullptr));
  gtk_widget_destroy(owned.get());
}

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


namespace {

// A stream of ContextMenu calls pops up at most one menu per this spacing; the
// last request wins.
constexpr gint64 popup_spacing_ms = 100;
constexpr gint64 activation_spacing_ms = 100;

}  // namespace

struct Tray::Impl {
  App* app = nullptr;
  std::string id;
  std::string icon_name;  // empty: the generic icon
  std::string tooltip;
  std::optional<std::string> title;
  std::vector<MenuItem> items;
  std::function<GtkWidget*()> menu_builder;  // set: the menu in place of `items`
  std::function<void(const TrayActivation&)> on_activate;
  std::optional<Icon> icon;                  // over icon_pixels, kept for a move to another directory
  std::string icon_pixels;
  std::string owner;                         // the package name, in file names
  std::string icon_prefix;                   // "<owner>-<id>"
  int icon_serial = 0;
  bool visible = true;
  std::unique_ptr<IconDir> icon_dir = std::make_unique<IconDir>();

  // The menu hosts read over the bus, and its exporter.
  GtkWidget* menu = nullptr;  // owned: sunk on creation
  GObjectPtr<DbusmenuServer> menu_server;
  std::unique_ptr<StatusNotifierItem> item;

  // The menu popped up for a host that draws none, and where no pop-up can be
  // mapped (Wayland) the window that shows its items.
  GtkWidget* popup = nullptr;
  GtkWidget* menu_window = nullptr;
  guint popup_timer = 0;
  guint popup_release = 0;
  gint64 last_popup_us = 0;
  gint64 last_activation_us = 0;

  ~Impl() {
    item.reset();  // off the bus before its menu goes
    if (popup_timer) g_source_remove(popup_timer);
    drop_popup();
    menu_server.reset();
    destroy_menu(menu);
  }

  Result<GtkWidget*> build_menu();
  Status export_menu();
  Status write_icon(IconDir& dir);
  ItemProperties item_properties() const;
  void show_icon();
  void request_popup();
  void show_popup();
  void show_menu_window();
  void release_popup_soon();
  void drop_popup();
  void activate(const ItemRequest& request, bool secondary);
};

// What an item's "activate" signal carries: the tray and the item id.
struct ItemActivation {
  Tray::Impl* tray;
  std::string id;
};

Result<GtkWidget*> Tray::Impl::build_menu() {
  if (menu_builder) {
    GtkWidget* built = menu_builder();
    if (!built) return fail("cannot create the tray menu");
    return built;
  }
  GtkWidget* fresh = gtk_menu_new();
  if (!fresh) return fail("cannot create the tray menu");
  GtkWidget* built = GTK_WIDGET(g_object_ref_sink(fresh));
  GtkAccelGroup* accels = nullptr;
  for (const MenuItem& entry : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(entry.text.c_str());
    if (!widget) {
      destroy_menu(built);
      return fail("cannot create the menu item `" + entry.id + "`");
    }
    gtk_widget_set_sensitive(widget, entry.enabled);
    if (!entry.accelerator.empty()) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(entry.accelerator.c_str(), &key, &mods);
      if (!accels) {
        auto group = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
        gtk_menu_set_accel_group(GTK_MENU(built), group.get());
        accels = group.get();  // the menu keeps it
      }
      gtk_widget_add_accelerator(widget, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
    }
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* a = static_cast<ItemActivation*>(data);
          std::string token = a->tray->item ? a->tray->item->take_activation_token() : std::string();
          a->tray->app->dispatch_menu_event(MenuEvent{a->id, std::move(token)});
        }),
        new ItemActivation{this, entry.id}, [](gpointer data, GClosure*) { delete static_cast<ItemActivation*>(data); },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(built), widget);
    gtk_widget_show(widget);
  }
  return built;
}

// Builds the menu and hands it to the exporter, which tells hosts of the new layout.
Status Tray::Impl::export_menu() {
  GtkWidget* fresh = TRY(build_menu());
  {
    auto root = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_gtk_parse_menu_structure(fresh));
    if (!root) {
      destroy_menu(fresh);
      return fail("cannot export the menu of tray `" + id + "`");
    }
    dbusmenu_server_set_root(menu_server.get(), root.get());  // the server keeps it
  }
  GtkWidget* old = std::exchange(menu, fresh);
  destroy_menu(old);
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

ItemProperties Tray::Impl::item_properties() const {
  ItemProperties p;
  p.id = id;
  // The tooltip names the item (hosts show the title where they have no tooltip).
  p.title = tooltip;
  p.tooltip = tooltip;
  p.active = visible;
  p.icon_name = icon_name.empty() ? generic_icon_name : icon_name;
  p.icon_theme_path = icon_name.empty() ? std::string() : icon_dir->path();
  if (icon && !icon_name.empty()) p.icon_pixmaps = icon_pixmaps(*icon);
  p.label = title.value_or("");
  p.item_is_menu = !on_activate;
  return p;
}

// Tells hosts of what the tray shows now.
void Tray::Impl::show_icon() {
  if (!item) return;
  ItemProperties now = item_properties();
  item->update([&](ItemProperties& p) {
    now.menu_path = p.menu_path;
    p = std::move(now);
  });
}

void Tray::Impl::activate(const ItemRequest& request, bool secondary) {
  if (on_activate) {
    // A stream of activations is one click for the desktop: only the first in
    // 100 ms carries its token, so that the rest may be coalesced.
    const gint64 now = g_get_monotonic_time();
    const bool streaming = now - last_activation_us < activation_spacing_ms * 1000;
    last_activation_us = now;
    // A copy: the handler may remove this tray.
    auto handler = on_activate;
    handler(TrayActivation{streaming ? std::string() : request.activation_token, secondary});
  } else if (!secondary) {
    request_popup();
  }
}

void Tray::Impl::request_popup() {
  if (popup_timer) return;  // one is on its way
  const gint64 since_ms = (g_get_monotonic_time() - last_popup_us) / 1000;
  const guint wait_ms = since_ms >= popup_spacing_ms ? 0 : static_cast<guint>(popup_spacing_ms - since_ms);
  popup_timer = g_timeout_add(
      wait_ms,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        self->popup_timer = 0;
        self->show_popup();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Tray::Impl::drop_popup() {
  if (popup_release) {
    g_source_remove(popup_release);
    popup_release = 0;
  }
  if (menu_window) gtk_widget_destroy(std::exchange(menu_window, nullptr));
  if (popup) gtk_menu_popdown(GTK_MENU(popup));
  destroy_menu(popup);
}

// The closed pop-up (or menu window) goes on the next idle turn: an item's
// "activate" comes after the menu's "deactivate".
void Tray::Impl::release_popup_soon() {
  if (popup_release) return;
  popup_release = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        self->popup_release = 0;
        self->drop_popup();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Tray::Impl::show_menu_window() {
  menu_window = make_tray_menu_window(GTK_MENU(popup), tooltip.empty() ? id : tooltip, [this] { release_popup_soon(); });
  log::debug("tray `" + id + "`: its menu is shown in a window of its own (no pop-up without a window here)");
  gtk_window_present(GTK_WINDOW(menu_window));
}

// The tray's menu as a pop-up at the pointer, in place of one still open.
void Tray::Impl::show_popup() {
  last_popup_us = g_get_monotonic_time();
  drop_popup();
  auto built = build_menu();
  if (!built) {
    log::error("cannot pop up the menu of tray `" + id + "`: " + built.message());
    return;
  }
  popup = *built;
  GdkDisplay* display = gdk_display_get_default();
  // X11 maps a menu anywhere on the screen; a Wayland compositor only over a window of ours.
  if (!display || std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display") {
    show_menu_window();
    return;
  }
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                     static_cast<Impl*>(data)->release_popup_soon();
                   }),
                   this);
  GdkWindow* root = gdk_get_default_root_window();
  GdkRectangle at{0, 0, 1, 1};
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer) gdk_window_get_device_position(root, pointer, &at.x, &at.y, nullptr);
  // The click happened in the host's window, not ours: the pop-up is told of
  // a press at the pointer, whose device it grabs.
  using EventPtr = UniqueHandle<GdkEvent, gdk_event_free>;
  EventPtr press(gdk_event_new(GDK_BUTTON_PRESS));
  press->button.window = GDK_WINDOW(g_object_ref(root));
  press->button.time = GDK_CURRENT_TIME;
  press->button.button = GDK_BUTTON_SECONDARY;
  press->button.x = press->button.x_root = at.x;
  press->button.y = press->button.y_root = at.y;
  if (pointer) gdk_event_set_device(press.get(), pointer);
  gtk_menu_popup_at_rect(GTK_MENU(popup), root, &at, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_WEST, press.get());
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
  impl_->show_icon();
  return {};
}

void Tray::set_tooltip(std::string tooltip) {
  impl_->tooltip = std::move(tooltip);
  impl_->show_icon();
}

void Tray::set_title(std::optional<std::string> title) {
  impl_->title = std::move(title);
  impl_->show_icon();
}

void Tray::set_visible(bool visible) {
  impl_->visible = visible;
  impl_->show_icon();
}

Status Tray::set_icon_base_directory(const std::string& base) {
  auto dir = std::make_unique<IconDir>();
  if (auto made = dir->create(impl_->owner + "-tray", base); !made) return made;
  if (auto written = impl_->write_icon(*dir); !written) return written;
  impl_->icon_dir = std::move(dir);  // the old directory and its file go
  impl_->show_icon();
  return {};
}

void Tray::set_menu_builder(std::function<GtkWidget*()> build) {
  impl_->menu_builder = std::move(build);
  refresh_menu();
}

void Tray::refresh_menu() {
  if (auto exported = impl_->export_menu(); !exported)
    log::error("cannot rebuild the menu of tray `" + impl_->id + "`: " + exported.message());
}

void Tray::query_shown(std::function<void(bool shown)> done) {
  if (!impl_->item) {
    done(false);
    return;
  }
  impl_->item->query_shown(std::move(done));
}

Result<std::unique_ptr<Tray>> Tray::create(App& app, const TraySpec& spec) {
  if (!app.on_main_thread()) return fail("the tray is created on the main thread");
  if (!plain_name(spec.id)) return fail("invalid tray id `" + spec.id + "`");
  // Recheck what a caller may have put together by hand.
  TRY(make_menu(spec.menu.items));

  auto impl = std::make_unique<Impl>();
  impl->app = &app;
  impl->id = spec.id;
  impl->tooltip = spec.tooltip;
  impl->title = spec.title;
  impl->items = spec.menu.items;
  impl->on_activate = spec.on_activate;

  const std::string& package = app.info().package_name;
  const std::string owner = plain_name(package) ? package : std::string("shellkit");
  // The name is the file's: hosts look it up in the announced theme path.
  impl->owner = owner;
  impl->icon_prefix = owner + "-" + spec.id;
  if (spec.icon) {
    impl->icon = Icon{spec.icon->width, spec.icon->height, {}};
    impl->icon_pixels.assign(spec.icon->rgba);
    impl->icon->rgba = impl->icon_pixels;
    TRY(impl->write_icon(*impl->icon_dir));
  }

  // Ids are unique in the application, so are the objects named after them.
  const std::string path = "/StatusNotifierItem/" + object_path_element(spec.id);
  const std::string menu_path = path + "/Menu";
  // The menu's exporter first: it is on the bus by the time a host reads the item's Menu.
  impl->menu_server = GObjectPtr<DbusmenuServer>::adopt(dbusmenu_server_new(menu_path.c_str()));
  if (!impl->menu_server) return fail("cannot create the menu of tray `" + spec.id + "`");
  TRY(impl->export_menu());

  ItemProperties props = impl->item_properties();
  props.menu_path = menu_path;
  Impl* self = impl.get();
  ItemHandlers handlers;
  handlers.activate = [self](const ItemRequest& r) { self->activate(r, false); };
  handlers.secondary_activate = [self](const ItemRequest& r) { self->activate(r, true); };
  handlers.context_menu = [self](const ItemRequest&) { self->request_popup(); };
  impl->item = std::make_unique<StatusNotifierItem>(path, std::move(props), std::move(handlers));
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace shellkit
