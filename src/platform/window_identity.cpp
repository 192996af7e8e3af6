#include "platform/window_identity.hpp"

#include <gtk/gtk.h>

#include "platform/gobject.hpp"
#include "platform/core/log.hpp"

namespace shellkit {

void set_program_identity(const AppInfo& info) {
  if (info.identifier.empty()) return;
  g_set_prgname(info.identifier.c_str());
}

void set_program_class(const AppInfo& info) {
  // The toolkit derives a capitalised class from the program name when it
  // starts; the application's class is its identifier as written.
  if (!info.identifier.empty()) gdk_set_program_class(info.identifier.c_str());
}

void set_default_window_icon(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    log::warning("ignoring a default window icon whose size does not match its pixels");
    return;
  }
  // The pixels are borrowed only long enough to be copied.
  auto borrowed = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
      icon.width * 4, nullptr, nullptr));
  if (!borrowed) return;
  auto owned = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_copy(borrowed.get()));
  if (owned) gtk_window_set_default_icon(owned.get());
}

}  // namespace shellkit
