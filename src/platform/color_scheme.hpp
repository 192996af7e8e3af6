// Light or dark, as the desktop prefers: the Settings portal's
// org.freedesktop.appearance color-scheme (asked without waiting, given up
// after a short time, then followed as it changes) sets the toolkit's
// dark-theme preference, which the web engine's prefers-color-scheme
// follows. Without an answer the toolkit's own preference stays. Main thread.
#pragma once

#include <gio/gio.h>

#include "platform/gobject.hpp"

namespace shellkit {

class ColorScheme {
 public:
  // How long the portal may take to answer before it is given up on.
  static constexpr int answer_timeout_ms = 2000;

  ColorScheme();
  ~ColorScheme();
  ColorScheme(const ColorScheme&) = delete;
  ColorScheme& operator=(const ColorScheme&) = delete;

 private:
  static void on_bus(GObject*, GAsyncResult* result, gpointer self);
  static void on_read(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer self);
  void apply(GVariant* value);

  GObjectPtr<GCancellable> cancel_;
  GObjectPtr<GDBusConnection> bus_;
  guint subscription_ = 0;
  gboolean own_preference_ = FALSE;  // the toolkit's, before the portal said anything
};

}  // namespace shellkit
