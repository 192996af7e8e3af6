// Build-time tool: decodes a PNG into raw 8-bit RGBA rows, top to bottom.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>

// Exit status 2 stands for wrong usage, 1 for a failed decode or write.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s in.png out.rgba\n", argv[0]);
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!pixbuf) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error->message);
    g_error_free(error);
    return 1;
  }
  // The rows are written as four bytes per pixel, so an image without alpha gains an opaque
  // channel first.
  if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    pixbuf = with_alpha;
  }
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::ofstream out(argv[2], std::ios::binary);
  // Rows in memory may be padded to the stride; only the pixels go out, 128 bytes for a 32-pixel
  // row.
  for (int y = 0; y < height; ++y) out.write(reinterpret_cast<const char*>(pixels + y * stride), width * 4);
  g_object_unref(pixbuf);
  return out ? 0 : 1;
}
