/*
 * Keeps GTK's dark-theme setting in step with the desktop's colour scheme, as the settings portal
 * reports it over D-Bus. The constructor asks for the session bus; on_bus then subscribes to
 * changes and requests the current value, and both on_read and on_changed end in apply. Each step
 * is asynchronous and carries a bare pointer to the object, so the destructor's cancelling is what
 * keeps late answers away from it. Without a bus or a portal the setting stays as it was.
 */
#include "platform/color_scheme.hpp"

#include <gtk/gtk.h>

#include <string>

#include "platform/core/log.hpp"

namespace shellkit {

namespace {
constexpr const char* portal = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";
constexpr const char* color_scheme = "color-scheme";
constexpr const char* prefer_dark = "gtk-application-prefer-dark-theme";
}  // namespace

ColorScheme::ColorScheme() : cancel_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
  // Remembered before the first answer can arrive, because apply overwrites this same setting and
  // needs the original for "no preference".
  if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, prefer_dark, &own_preference_, nullptr);
  g_bus_get(G_BUS_TYPE_SESSION, cancel_.get(), &ColorScheme::on_bus, this);
}

ColorScheme::~ColorScheme() {
  // Pending calls then finish with a cancelled error, on which on_bus and on_read return without
  // touching `self`. The signal subscription does not use the cancellable and is removed
  // separately, if on_bus got far enough to make it.
  g_cancellable_cancel(cancel_.get());
  if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

void ColorScheme::on_bus(GObject*, GAsyncResult* result, gpointer self) {
  GErrorSlot error;
  GDBusConnection* bus = g_bus_get_finish(result, error.out());
  if (!bus) {
    // Cancelled means `self` is gone.
    if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      log::debug("color scheme: no session bus: " + error.message());
    }
    return;
  }
  auto* c = static_cast<ColorScheme*>(self);
  c->bus_ = GObjectPtr<GDBusConnection>::adopt(bus);
  // Subscribed first, so that a change between the answer and the
  // subscription cannot be missed.
  c->subscription_ = g_dbus_connection_signal_subscribe(bus, portal, settings, "SettingChanged", portal_path,
                                                         appearance, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         &ColorScheme::on_changed, c, nullptr);
  // NO_AUTO_START keeps this from launching a portal that is not running. A reply of another type
  // than "(v)" counts as an error.
  g_dbus_connection_call(bus, portal, portal_path, settings, "Read", g_variant_new("(ss)", appearance, color_scheme),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, answer_timeout_ms, c->cancel_.get(),
                         &ColorScheme::on_read, c);
}

void ColorScheme::on_read(GObject* bus, GAsyncResult* result, gpointer self) {
  GErrorSlot error;
  auto reply = GVariantPtr::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.out()));
  if (!reply) {
    if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      log::debug("color scheme: the settings portal did not answer: " + error.message());
    }
    return;
  }
  GVariant* value = nullptr;
  // Yields a new reference to the inner value, which the temporary below holds until apply
  // returns.
  g_variant_get(reply.get(), "(v)", &value);
  static_cast<ColorScheme*>(self)->apply(GVariantPtr::adopt(value).get());
}

void ColorScheme::on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* params, gpointer self) {
  // The subscription filters on the namespace but not on the shape of the parameters, which
  // g_variant_get relies on.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  // Other appearance keys arrive here as well and are passed over. apply takes its own reference,
  // so the value is released below in either case.
  if (g_strcmp0(ns, appearance) == 0 && g_strcmp0(key, color_scheme) == 0) static_cast<ColorScheme*>(self)->apply(value);
  g_variant_unref(value);
}

// 1: the user prefers dark; 2: light; 0 (no preference) leaves the toolkit's own.
void ColorScheme::apply(GVariant* value) {
  // Older portals wrap the value once more.
  GVariant* inner = g_variant_ref(value);
  // Unwraps any number of layers, so a number wrapped twice and a bare one end alike. The next
  // layer is fetched before the current one is released, as it is reached through it.
  while (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  if (!inner) return;
  // A value of another type leaves the setting untouched.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    const guint32 scheme = g_variant_get_uint32(inner);
    // Numbers beyond 2 are treated like 0: a 3 restores own_preference_, so a desktop that drops
    // its preference undoes an earlier dark or light.
    const gboolean dark = scheme == 1 ? TRUE : scheme == 2 ? FALSE : own_preference_;
    log::debug(std::string("color scheme: ") + (dark ? "dark" : "light"));
    if (GtkSettings* s = gtk_settings_get_default()) g_object_set(s, prefer_dark, dark, nullptr);
  }
  g_variant_unref(inner);
}

}  // namespace shellkit
