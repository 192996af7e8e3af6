/*
 * Publishes a tray item on the session bus and tells hosts when it changes. Construction starts an
 * asynchronous chain: get the bus, export the object, watch for the watcher's name, and register
 * each time that name gains an owner. Hosts read properties built from the current `props` and
 * call methods, which are answered and then passed to the owner's handlers. The callbacks carry a
 * raw Impl pointer, so a callback of a cancelled call must return before it uses that pointer.
 */
#include "platform/status_notifier_item.hpp"

#include <cstring>
#include <utility>

#include "platform/gobject.hpp"
#include "platform/core/log.hpp"
#include "platform/unique_handle.hpp"

namespace shellkit {

namespace {

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* watcher_interface = "org.kde.StatusNotifierWatcher";
// The protocol's "no menu" path, for an item without one.
constexpr const char* no_menu_path = "/NO_DBUSMENU";
// A watcher that does not answer within this time is taken as one that
// refused; its next appearance (a restart) registers again.
constexpr int register_timeout_ms = 5000;
constexpr int host_query_timeout_ms = 2000;
// Activation tokens are short (xdg-activation and X11 startup ids alike); a
// longer text is not one and is not kept.
constexpr std::size_t max_token_bytes = 1024;

// The interface as hosts know it: the KDE/freedesktop draft with the
// activation token method of current KDE versions and the label that
// Ayatana's hosts show beside the icon.
constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconAccessibleDesc" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewMenu"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="NewIconThemePath"><arg name="icon_theme_path" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)xml";


// Tells the end of the item from a real failure. The cancellable is cancelled only in ~Impl, so a
// true result means that the Impl behind a callback's data pointer is gone.
bool cancelled(const GErrorSlot& err) {
  return err && g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Returns a floating reference for the receiving variant or GDBus to take over. An empty list
// still gives a valid empty array, because the builder is opened with the full type.
GVariant* pixmaps_variant(const std::vector<IconPixmap>& pixmaps) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const IconPixmap& p : pixmaps) {
    // g_variant_new_fixed_array copies the bytes, so the variant does not depend on how long the
    // pixmap lives.
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1));
  }
  return g_variant_builder_end(&b);
}

const char* status_text(bool active) { return active ? "Active" : "Passive"; }

}  // namespace

std::vector<IconPixmap> icon_pixmaps(const Icon& icon) {
  // The sign tests come first because the casts would turn a negative size into a huge one. A
  // 22x22 icon must carry exactly 1936 bytes; with that settled, the loop can read up to i + 3
  // without further checks.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return {};
  IconPixmap p{icon.width, icon.height, std::string(icon.rgba.size(), '\0')};
  // Moves alpha from last to first: the bytes 10 20 30 ff become ff 10 20 30. Working byte by byte
  // gives network order whatever the machine's own byte order is.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    p.argb[i] = icon.rgba[i + 3];
    p.argb[i + 1] = icon.rgba[i];
    p.argb[i + 2] = icon.rgba[i + 1];
    p.argb[i + 3] = icon.rgba[i + 2];
  }
  return {std::move(p)};
}

// Each byte other than an ASCII letter or digit becomes '_' and two hex digits. The underscore is
// escaped as well, which keeps different names apart: "a-b" gives "a_2db", while "a_2db" gives
// "a_5f2db".
std::string object_path_element(std::string_view name) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes above 127 from going negative, so `c >> 4` stays a valid index
  // into `hex`.
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '_';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // A D-Bus path element may not be empty. The lone "_" cannot clash with another name's result,
  // since an escape has two hex digits after its underscore.
  return out.empty() ? "_" : out;
}

struct StatusNotifierItem::Impl {
  std::string path;
  ItemProperties props;
  ItemHandlers handlers;
  GDBusNodeInfoPtr node;
  GObjectPtr<GCancellable> cancel = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  GObjectPtr<GDBusConnection> bus;
  // Stays 0 until the export succeeds; emit drops signals while it is 0.
  guint object_id = 0;
  guint watch_id = 0;
  std::string watcher_owner;  // the watcher's unique name while one runs
  // `none` means that no watcher is known. `failed` lasts until the watcher's name leaves the bus
  // or gains a new owner; register_with_watcher then starts again from `pending`.
  enum class Registration { none, pending, done, failed } registration = Registration::none;
  // A single slot: a newer token replaces one that nobody took. `token_sender` is the bus name it
  // came from, which take_token compares with the host that activates the item.
  std::string token;
  std::string token_sender;

  ~Impl() {
    // Watchers forget an item when its connection leaves the bus; this one
    // stays (it is the application's), so hosts are told to hide the item.
    if (object_id && props.active) emit("NewStatus", g_variant_new("(s)", status_text(false)));
    // A call still in flight reports its cancellation from a later turn of the main loop, when
    // this object is already freed. That is why the callbacks test for it first.
    g_cancellable_cancel(cancel.get());
    // The name watch and the exported object also hold `this` as user data, and the cancellable
    // does not cover them, so both must be removed here.
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (object_id && bus) g_dbus_connection_unregister_object(bus.get(), object_id);
  }

  void connect();
  void on_bus(GDBusConnection* connection);
  void register_with_watcher();
  void emit(const char* signal, GVariant* parameters = nullptr);
  GVariant* property(std::string_view name) const;
  void method(const char* sender, std::string_view name, GVariant* parameters, GDBusMethodInvocation* invocation);
  std::string take_token(std::string_view sender);
};

// Returns at once; on_bus carries on from the main loop. Changes made in the meantime need no
// signal, since hosts read the current `props` once the object is exported.
void StatusNotifierItem::Impl::connect() {
  g_bus_get(
      G_BUS_TYPE_SESSION, cancel.get(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        GErrorSlot err;
        GDBusConnection* connection = g_bus_get_finish(result, err.out());
        if (cancelled(err)) return;  // the item has gone
        auto* self = static_cast<Impl*>(data);
        // This is not retried: the item stays unexported, and query_shown answers false.
        if (!connection) {
          log::debug("tray item `" + self->props.id + "` has no session bus: " + err.message());
          return;
        }
        self->on_bus(connection);
      },
      this);
}

// The export comes before the name watch, so that the object can already answer when a watcher
// learns its path. If the export fails, no watch is set up and the item is never registered.
void StatusNotifierItem::Impl::on_bus(GDBusConnection* connection) {
  bus = GObjectPtr<GDBusConnection>::adopt(connection);
  // One table serves all items, because the lambdas capture nothing and find their item through
  // the user data. There is no setter, as the interface declares its properties read-only.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer data) {
        static_cast<Impl*>(data)->method(sender, name, parameters, invocation);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
         gpointer data) -> GVariant* {
        GVariant* value = static_cast<Impl*>(data)->property(name);
        // GDBus requires the error to be set whenever the getter returns null.
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return value;
      },
      nullptr,
      {}};
  GErrorSlot err;
  object_id = g_dbus_connection_register_object(bus.get(), path.c_str(), node->interfaces[0], &vtable, this,
                                                nullptr, err.out());
  if (!object_id) {
    log::error("cannot export the tray item `" + props.id + "` at " + path + ": " + err.message());
    return;
  }
  // The watch reports an owner that is already there as well as later ones, so a running watcher
  // and a restarted one take the same route.
  watch_id = g_bus_watch_name_on_connection(
      bus.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->watcher_owner = owner;
        self->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // With the owner cleared, query_shown answers false without a call.
        self->watcher_owner.clear();
        self->registration = Registration::none;
      },
      this, nullptr);
}

// Sends only the object path; the bus name travels as the sender of the message. The no-auto-start
// flag keeps the call from launching a watcher that has just gone.
void StatusNotifierItem::Impl::register_with_watcher() {
  registration = Registration::pending;
  g_dbus_connection_call(
      bus.get(), watcher_name, watcher_path, watcher_interface, "RegisterStatusNotifierItem",
      g_variant_new("(s)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, register_timeout_ms,
      cancel.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GErrorSlot err;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, err.out());
        // The reply's content is not needed; `err` alone tells the outcome.
        if (reply) g_variant_unref(reply);
        if (cancelled(err)) return;
        auto* self = static_cast<Impl*>(data);
        if (err) {
          self->registration = Registration::failed;
          log::warning("tray item `" + self->props.id + "` was not registered with the StatusNotifierWatcher: " +
                       err.message());
          return;
        }
        self->registration = Registration::done;
        log::debug("tray item `" + self->props.id + "` registered with the StatusNotifierWatcher " +
                   self->watcher_owner);
      },
      this);
}

// Consumes a floating `parameters` on both paths, so callers can build it inline: GDBus takes it
// when the signal is sent, and without an exported object it is sunk and released here.
void StatusNotifierItem::Impl::emit(const char* signal, GVariant* parameters) {
  if (!object_id) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  GErrorSlot err;
  // A null destination broadcasts the signal, so it reaches whichever hosts subscribed.
  if (!g_dbus_connection_emit_signal(bus.get(), nullptr, path.c_str(), item_interface, signal, parameters, err.out()))
    log::debug(std::string("tray item signal ") + signal + " not sent: " + err.message());
}

// Each property declared in `item_xml` needs a branch here; one added only there would reach the
// final null and be answered with an error.
GVariant* StatusNotifierItem::Impl::property(std::string_view name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(props.id.c_str());
  if (name == "Title") return g_variant_new_string(props.title.c_str());
  if (name == "Status") return g_variant_new_string(status_text(props.active));
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconThemePath") return g_variant_new_string(props.icon_theme_path.c_str());
  if (name == "IconName") return g_variant_new_string(props.icon_name.c_str());
  if (name == "IconPixmap") return pixmaps_variant(props.icon_pixmaps);
  if (name == "IconAccessibleDesc") return g_variant_new_string(props.tooltip.c_str());
  // Only the guide has content. It repeats the label, as the XAyatanaNewLabel signal in update
  // does.
  if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName" ||
      name == "XAyatanaLabelGuide")
    return g_variant_new_string(name == "XAyatanaLabelGuide" ? props.label.c_str() : "");
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps_variant({});
  // The fields are icon name, icon pixels, title and description; the tooltip text goes into the
  // title.
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant({}), props.tooltip.c_str(), "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(props.item_is_menu);
  // An object path value cannot be an empty string, hence the placeholder. A `menu_path` that is
  // set must be a valid object path.
  if (name == "Menu") return g_variant_new_object_path(props.menu_path.empty() ? no_menu_path : props.menu_path.c_str());
  if (name == "XAyatanaLabel") return g_variant_new_string(props.label.c_str());
  return nullptr;
}

// An empty `sender` matches a token from any host. Otherwise a mismatch leaves the token in place:
// with one from ":1.40" stored, an activation by ":1.52" gets an empty string and ":1.40" can
// still use its own.
std::string StatusNotifierItem::Impl::take_token(std::string_view sender) {
  if (token.empty() || (!sender.empty() && sender != token_sender)) return {};
  token_sender.clear();
  return std::exchange(token, {});
}

void StatusNotifierItem::Impl::method(const char* sender, std::string_view name, GVariant* parameters,
                                      GDBusMethodInvocation* invocation) {
  // GDBus has checked the arguments against the interface; every call is answered before it is acted on.
  if (name == "ProvideXdgActivationToken") {
    const char* given = nullptr;
    g_variant_get(parameters, "(&s)", &given);
    // A text of 1024 bytes is kept; one of 1025 is ignored, an earlier token stays, and the host
    // gets the same reply. `given` points into `parameters`, so it is copied.
    if (std::strlen(given) <= max_token_bytes) {
      token = given;
      token_sender = sender ? sender : "";
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // Points into this Impl. The function is copied before it is called, so that it survives if the
  // call destroys the item.
  const std::function<void(const ItemRequest&)>* handler = nullptr;
  if (name == "Activate") handler = &handlers.activate;
  else if (name == "SecondaryActivate") handler = &handlers.secondary_activate;
  else if (name == "ContextMenu") handler = &handlers.context_menu;
  if (!handler) {  // Scroll: nothing to do
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  ItemRequest request;
  g_variant_get(parameters, "(ii)", &request.x, &request.y);
  // The token leaves the slot even when no handler is set. Inside the handler it is found in the
  // request, no longer through take_activation_token.
  request.activation_token = take_token(sender ? sender : "");
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The handler may end the item (and this object) itself: nothing is touched after it.
  if (auto act = *handler) act(request);
}

StatusNotifierItem::StatusNotifierItem(std::string object_path, ItemProperties properties, ItemHandlers handlers)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(object_path);
  impl_->props = std::move(properties);
  impl_->handlers = std::move(handlers);
  GErrorSlot err;
  impl_->node = GDBusNodeInfoPtr(g_dbus_node_info_new_for_xml(item_xml, err.out()));
  // Without the parsed interface there is nothing to export, so connect is skipped; update still
  // changes `props`, but no signal goes out.
  if (!impl_->node) {
    log::error("tray item interface: " + err.message());
    return;
  }
  impl_->connect();
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
StatusNotifierItem::~StatusNotifierItem() = default;

const std::string& StatusNotifierItem::object_path() const { return impl_->path; }
const ItemProperties& StatusNotifierItem::properties() const { return impl_->props; }

// Changes `props` in place and compares them with a copy taken before. The new values must be
// stored before the first signal, since hosts answer a signal by reading the properties again. A
// change of `id` alone is not announced.
void StatusNotifierItem::update(const std::function<void(ItemProperties&)>& change) {
  ItemProperties before = impl_->props;
  change(impl_->props);
  const ItemProperties& now = impl_->props;
  if (now.title != before.title) impl_->emit("NewTitle");
  if (now.icon_theme_path != before.icon_theme_path)
    impl_->emit("NewIconThemePath", g_variant_new("(s)", now.icon_theme_path.c_str()));
  bool pixels_differ = now.icon_pixmaps.size() != before.icon_pixmaps.size();
  // Starts only when the counts are equal, which keeps `before.icon_pixmaps[i]` in range, and
  // stops at the first difference.
  for (std::size_t i = 0; !pixels_differ && i < now.icon_pixmaps.size(); ++i) {
    const IconPixmap &a = now.icon_pixmaps[i], &b = before.icon_pixmaps[i];
    pixels_differ = a.width != b.width || a.height != b.height || a.argb != b.argb;
  }
  // A new theme path counts as a new icon too, since the same icon name may lead to another
  // picture there.
  if (pixels_differ || now.icon_name != before.icon_name || now.icon_theme_path != before.icon_theme_path)
    impl_->emit("NewIcon");
  if (now.tooltip != before.tooltip) impl_->emit("NewToolTip");
  if (now.active != before.active) impl_->emit("NewStatus", g_variant_new("(s)", status_text(now.active)));
  if (now.label != before.label)
    impl_->emit("XAyatanaNewLabel", g_variant_new("(ss)", now.label.c_str(), now.label.c_str()));
  // ItemIsMenu has no signal of its own, so NewMenu stands for it as well.
  if (now.item_is_menu != before.item_is_menu || now.menu_path != before.menu_path) impl_->emit("NewMenu");
}

// Sent without a comparison: the menu's path stays the same when its layout changes, so update
// would see no difference.
void StatusNotifierItem::menu_changed() { impl_->emit("NewMenu"); }

std::string StatusNotifierItem::take_activation_token() { return impl_->take_token({}); }

void StatusNotifierItem::query_shown(std::function<void(bool shown)> done) {
  Impl& self = *impl_;
  // A pending registration is let through, because it may be settled by the time the reply comes.
  if (!self.bus || self.watcher_owner.empty() || self.registration == Impl::Registration::failed) {
    done(false);
    return;
  }
  struct Query {
    Impl* item;
    std::function<void(bool)> done;
  };
  g_dbus_connection_call(
      self.bus.get(), watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", watcher_interface, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, host_query_timeout_ms, self.cancel.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Taking ownership first frees the Query on every path. After a cancellation `done` is
        // dropped uncalled and `item` is not touched.
        std::unique_ptr<Query> query(static_cast<Query*>(data));
        GErrorSlot err;
        GVariantPtr reply = GVariantPtr::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, err.out()));
        if (cancelled(err)) return;  // the item has gone
        bool host = false;
        if (reply) {
          // The reply is a tuple holding a variant, so two layers are unwrapped. The inner type is
          // checked because a variant can hold any type and g_variant_get_boolean accepts only a
          // boolean. An error or timeout leaves `host` false.
          GVariantPtr value = GVariantPtr::adopt(g_variant_get_child_value(reply.get(), 0));
          GVariantPtr inner = GVariantPtr::adopt(g_variant_get_variant(value.get()));
          host = g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner.get());
        }
        // Judged at reply time: `none` here means that the watcher left during the query, while
        // `pending` still counts as registered.
        const bool registered = query->item->registration != Impl::Registration::failed &&
                                query->item->registration != Impl::Registration::none;
        // `done` belongs to the Query, not to the item, and the item is not used afterwards, so
        // the callback may destroy it.
        query->done(host && registered);
      },
      new Query{&self, std::move(done)});
}

}  // namespace shellkit
