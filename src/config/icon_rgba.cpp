// Build-time tool: decodes a PNG into raw 8-bit RGBA rows, top to bottom.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>

#include "platform/gobject.hpp"

// Exits with 2 on a wrong argument count and with 1 when the PNG cannot be loaded.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s in.png out.rgba\n", argv[0]);
    return 2;
  }
  shellkit::GErrorSlot error;
  auto pixbuf = shellkit::GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(argv[1], error.out()));
  if (!pixbuf) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.message().c_str());
    return 1;
  }
  // The rows below are written as four bytes per pixel, so an image without alpha gets an opaque
  // channel first; FALSE means no colour is made transparent.
  if (!gdk_pixbuf_get_has_alpha(pixbuf.get())) {
    pixbuf = shellkit::GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
  }
  const int width = gdk_pixbuf_get_width(pixbuf.get()), height = gdk_pixbuf_get_height(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  std::ofstream out(argv[2], std::ios::binary);
  // Rows may be padded in memory, so each is written separately without its padding: 128 bytes for
  // a width of 32.
  for (int y = 0; y < height; ++y) out.write(reinterpret_cast<const char*>(pixels + y * stride), width * 4);
  return out ? 0 : 1;
}
