// Images from pixels, PNG bytes and PNG files, with their bounds.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

#include <string>

#include "platform/commands/image.hpp"

namespace {

using namespace shellkit::commands;

// Makes its own input, real PNGs encoded in memory by GdkPixbuf and bare headers built by hand,
// and runs the decoder, the bounds check and the file reader over it. The headers can announce
// sizes that would be costly to encode for real. Refusals are told apart by their messages, which
// also shows which check came first.
std::string png_of(int width, int height) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(p, 0x11223344);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buffer, &size, "png", nullptr, nullptr));
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(p);
  return bytes;
}

// A PNG header that announces a size, with nothing decodable after it.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string h = "\x89PNG\r\n\x1a\n";
  // The length is given because the literal starts with NUL bytes, which would otherwise end the
  // string at once.
  h += std::string("\0\0\0\x0dIHDR", 8);
  // PNG integers are big-endian: 5000 is 0x1388 and is written as 00 00 13 88.
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((v >> shift) & 0xff);
  h += std::string("\x08\x06\0\0\0", 5);
  // Zeros stand where the checksum belongs. The size errors expected from these headers therefore
  // have to come before any full decoding.
  h += std::string(4, '\0');
  return h;
}

TEST(ImageCommands, DecodesPngIntoRgba) {
  auto image = decode_png(png_of(3, 2));
  ASSERT_TRUE(image.has_value()) << image.message();
  EXPECT_EQ((*image)->width(), 3);
  EXPECT_EQ((*image)->height(), 2);
  // 3 x 2 pixels of 4 bytes each.
  ASSERT_EQ((*image)->rgba().size(), 24u);
  EXPECT_EQ((*image)->rgba().substr(0, 4), "\x11\x22\x33\x44");
}

TEST(ImageCommands, RefusesWhatIsNotASmallPng) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // 5000x5000 keeps both sides within 8192 but needs 100,000,000 bytes, while 100000x1 needs only
  // 400,000 and fails on its side. The first 40 bytes of a real PNG hold the whole 33-byte header,
  // so that row gets past the header checks and fails in decoding. The oversized row is not a PNG
  // either, yet it gets the length error, so length is checked first.
  const std::vector<Case> cases = {
      {"empty", "", "image data is not a PNG image"},
      {"text", "hello, this is not an image at all", "image data is not a PNG image"},
      {"100 MB of pixels announced", png_header(5000, 5000), "image of 5000x5000 pixels is larger than 4 MiB"},
      {"a side beyond the bound", png_header(100000, 1), "image size 100000x1 is not between 1x1 and 8192x8192"},
      {"zero size", png_header(0, 10), "image size 0x10 is not between 1x1 and 8192x8192"},
      {"truncated", png_of(4, 4).substr(0, 40), "image data is not a valid PNG image"},
      {"too many bytes", std::string(max_encoded_bytes + 1, 'x'), "image data larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    auto r = decode_png(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Only the beginning is compared, so a message may go on with further detail.
    EXPECT_EQ(r.message().substr(0, std::string(c.error).size()), c.error) << c.name << ": " << r.message();
  }
}

// 2 x 2 x 4 is 16, so 15 bytes do not fit. The last two rows give the matching byte count and are
// refused for their dimensions alone.
TEST(ImageCommands, PixelBounds) {
  EXPECT_TRUE(check_image(2, 2, 16));
  EXPECT_FALSE(check_image(2, 2, 15));
  EXPECT_FALSE(check_image(5000, 5000, 100000000));
  EXPECT_FALSE(check_image(0, 1, 0));
}

TEST(ImageCommands, ReadsPngFilesOnlyFromAllowedPlaces) {
  gchar* dir = g_dir_make_tmp("image-test-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  const std::string file = std::string(dir) + "/icon.png";
  const std::string png = png_of(2, 2);
  ASSERT_TRUE(g_file_set_contents(file.c_str(), png.data(), static_cast<gssize>(png.size()), nullptr));
  auto ok = read_png_file(file);
  EXPECT_TRUE(ok.has_value()) << ok.message();
  for (const char* bad : {"relative.png", "/etc/passwd", "/dev/zero", "/proc/self/environ"}) {
    auto r = read_png_file(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did not
  // guard against it would hang here.
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = read_png_file(fifo);
  ASSERT_FALSE(from_fifo.has_value());
  EXPECT_NE(from_fifo.message().find("not a regular file"), std::string::npos) << from_fifo.message();
  // g_rmdir removes only an empty directory, so both entries go first.
  g_remove(fifo.c_str());
  g_remove(file.c_str());
  g_rmdir(dir);
  g_free(dir);
}

}  // namespace
