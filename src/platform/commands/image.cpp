/*
 * Turns pixels or PNG data sent by a page into RGBA images, and reads them back by resource id.
 * PNG bytes and PNG files meet in one decoder, which checks the size in the header before it
 * decodes; raw pixels go through the same size check. A finished image is added to the resource
 * table under the caller's web view id, and the page gets the number that adding returns. Later
 * calls pass that number to fetch the pixels or the size.
 */
#include "platform/commands/image.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/app.hpp"
#include "platform/commands/group.hpp"
#include "platform/gobject.hpp"

namespace shellkit::commands {
namespace {

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// PNG stores its integers most significant byte first: the bytes 0, 0, 1, 0 read as 256.
std::uint32_t big_endian(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// A JSON array of integers 0..255 as bytes.
Result<std::string> bytes_arg(const Args& a, std::string_view key, std::size_t max) {
  auto raw = TRY(a.required<nlohmann::json>(key));
  if (!raw.is_array()) return a.invalid(key, "expected an array of bytes");
  if (raw.size() > max) return a.invalid(key, "more than " + std::to_string(max) + " bytes");
  std::string bytes;
  bytes.reserve(raw.size());
  for (const auto& b : raw) {
    // An unsigned number beyond the signed 64-bit range turns negative when read as int64, so it
    // is rejected here with the other values below 0.
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return a.invalid(key, "expected an array of bytes");
    bytes.push_back(static_cast<char>(b.get<std::int64_t>()));
  }
  return bytes;
}

Result<int> side_arg(const Args& a, std::string_view key) {
  auto v = TRY(a.required<std::int64_t>(key));
  if (v < 1 || v > max_image_side) return a.invalid(key, "not between 1 and " + std::to_string(max_image_side));
  return static_cast<int>(v);
}

// The directories whose files from_path may read: the user's own and the
// system's shared data (icons, themes).
bool readable_location(const std::string& real) {
  std::vector<std::string> roots = {g_get_home_dir(), g_get_user_data_dir(), g_get_user_config_dir(),
                                    g_get_user_cache_dir(), g_get_tmp_dir()};
  if (const char* runtime = g_getenv("XDG_RUNTIME_DIR")) roots.emplace_back(runtime);
  for (const char* const* d = g_get_system_data_dirs(); d && *d; ++d) roots.emplace_back(*d);
  for (auto root : roots) {
    char resolved[PATH_MAX];
    // The path to compare has its links resolved, so each root must be resolved too. A root that
    // does not exist is skipped.
    if (root.empty() || !::realpath(root.c_str(), resolved)) continue;
    std::string base = resolved;
    if (base == "/") continue;  // a root of "/" would allow everything
    // The slash after the base keeps out siblings with the same beginning: with base /home/u,
    // /home/u/a.png matches and /home/u2/a.png does not. The size test makes sure that character
    // exists.
    if (real.size() > base.size() && real.compare(0, base.size(), base) == 0 && real[base.size()] == '/') return true;
  }
  return false;
}

}  // namespace

Status check_image(int width, int height, std::size_t rgba_bytes) {
  if (width < 1 || height < 1 || width > max_image_side || height > max_image_side)
    return fail("image size " + std::to_string(width) + "x" + std::to_string(height) + " is not between 1x1 and " +
                std::to_string(max_image_side) + "x" + std::to_string(max_image_side));
  // With both sides at most 8192 the product is at most 268435456, so it cannot overflow. The byte
  // limit is stricter than the side limit: 8192x128 needs exactly 4194304 bytes and passes,
  // 1025x1024 needs 4198400 and fails.
  const std::size_t need = std::size_t(width) * std::size_t(height) * 4;
  if (need > max_image_bytes)
    return fail("image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is larger than " +
                std::to_string(max_image_bytes >> 20) + " MiB");
  if (rgba_bytes != need)
    return fail("image of " + std::to_string(width) + "x" + std::to_string(height) + " needs " + std::to_string(need) +
                " RGBA bytes, not " + std::to_string(rgba_bytes));
  return {};
}

Result<std::shared_ptr<Image>> decode_png(std::string_view bytes) {
  if (bytes.size() > max_encoded_bytes) return fail("image data larger than " + std::to_string(max_encoded_bytes >> 20) + " MiB");
  // Signature, then the IHDR chunk: length, type, width, height.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // 33 bytes are the 8-byte signature and a whole IHDR chunk: 4 of length, 4 of type, 13 of data
  // and 4 of checksum. Hence the type at offset 12, the width at 16 and the height at 20.
  if (bytes.size() < 33 || std::memcmp(p, png_signature, 8) != 0 || std::memcmp(p + 12, "IHDR", 4) != 0)
    return fail("image data is not a PNG image");
  const std::uint32_t w = big_endian(p + 16), h = big_endian(p + 20);
  // Compared unsigned, before the conversion to int, where a side above 2147483647 would not fit.
  // A side of 0 gets past this and is refused by check_image.
  if (w > std::uint32_t(max_image_side) || h > std::uint32_t(max_image_side))
    return fail("image size " + std::to_string(w) + "x" + std::to_string(h) + " is not between 1x1 and " +
                std::to_string(max_image_side) + "x" + std::to_string(max_image_side));
  TRY(check_image(int(w), int(h), std::size_t(w) * h * 4));

  GErrorSlot err;
  auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", err.out()));
  if (!loader) return fail("cannot decode PNG images: " + err.message());
  const bool written = gdk_pixbuf_loader_write(loader.get(), p, bytes.size(), err.out());
  // A loader has to be closed before its last reference goes, even after a failed write. The error
  // slot is then left out, as it already holds the write's error.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? err.out() : nullptr);
  if (!written || !closed) return fail("image data is not a valid PNG image: " + err.message());
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!decoded) return fail("image data is not a valid PNG image");
  // Adds an opaque alpha channel where the PNG has none, so that each pixel takes 4 bytes from
  // here on; the result is a new pixbuf.
  auto rgba = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) return fail("image data is not an 8-bit PNG image");
  const int width = gdk_pixbuf_get_width(rgba.get()), height = gdk_pixbuf_get_height(rgba.get());
  // Checked again on what was decoded, since the first check relied on the header alone.
  TRY(check_image(width, height, std::size_t(width) * height * 4));
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  std::string out;
  out.reserve(std::size_t(width) * height * 4);
  // Rows may be padded up to the stride, so they are copied one at a time without the padding: a
  // row of 3 pixels gives 12 bytes whatever the stride.
  for (int y = 0; y < height; ++y)
    out.append(reinterpret_cast<const char*>(pixels + std::size_t(y) * stride), std::size_t(width) * 4);
  return std::make_shared<Image>(width, height, std::move(out));
}

Result<std::shared_ptr<Image>> read_png_file(std::string_view path) {
  const std::string text(path);
  // A NUL inside the text would end the path early at c_str(), and a shorter path than the one
  // given would be opened.
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos)
    return fail("image path `" + text + "` is not absolute");
  char resolved[PATH_MAX];
  if (!::realpath(text.c_str(), resolved)) return fail("cannot read image " + text + ": " + std::strerror(errno));
  if (!readable_location(resolved)) return fail("image path `" + text + "` is outside the directories images are read from");
  // Non-blocking, so that a FIFO cannot hold the main thread; only regular files are read.
  int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("cannot read image " + text + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("image path `" + text + "` is not a regular file");
  // Refuses a large file before reading it. The loop below counts again, because the file can grow
  // after fstat.
  if (std::size_t(st.st_size) > max_encoded_bytes)
    return fail("image file " + text + " is larger than " + std::to_string(max_encoded_bytes >> 20) + " MiB");
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read image " + text + ": " + std::strerror(errno));
    if (n == 0) break;
    bytes.append(buffer, std::size_t(n));
    if (bytes.size() > max_encoded_bytes)
      return fail("image file " + text + " is larger than " + std::to_string(max_encoded_bytes >> 20) + " MiB");
  }
  return decode_png(bytes);
}

Result<std::shared_ptr<Image>> image_arg(const Invocation& inv, std::string_view key) {
  return image_arg(inv, inv.arguments(), key);
}

Result<std::shared_ptr<Image>> image_arg(const Invocation& inv, const Args& a, std::string_view key) {
  return image_arg(inv.app.resources(), inv.caller.webview_id, a, key);
}

Result<std::shared_ptr<Image>> image_arg(const ResourceTable& resources, std::uint64_t webview_id, const Args& a,
                                         std::string_view key) {
  auto rid = TRY(a.required<std::int64_t>(key));
  return resources.get<Image>(webview_id, rid);
}

CommandTable image_commands() {
  CommandTable t;
  auto keep = [](Invocation& inv, std::shared_ptr<Image> image) {
    return nlohmann::json(inv.app.resources().add(inv.caller.webview_id, std::move(image)));
  };
  t["new"] = answering([keep](Invocation& inv) -> Result<nlohmann::json> {
    Args a = inv.arguments();
    auto rgba = TRY(bytes_arg(a, "rgba", max_image_bytes));
    auto width = TRY(side_arg(a, "width"));
    auto height = TRY(side_arg(a, "height"));
    // The array must fit the size exactly: 2x2 pixels take 16 bytes.
    TRY(check_image(width, height, rgba.size()));
    return keep(inv, std::make_shared<Image>(width, height, std::move(rgba)));
  });
  t["from_bytes"] = answering([keep](Invocation& inv) -> Result<nlohmann::json> {
    auto bytes = TRY(bytes_arg(inv.arguments(), "bytes", max_encoded_bytes));
    auto image = TRY(decode_png(bytes));
    return keep(inv, std::move(image));
  });
  t["from_path"] = answering([keep](Invocation& inv) -> Result<nlohmann::json> {
    auto path = TRY(inv.arguments().required<std::string>("path"));
    auto image = TRY(read_png_file(path));
    return keep(inv, std::move(image));
  });
  t["rgba"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto image = TRY(image_arg(inv, "rid"));
    nlohmann::json bytes = nlohmann::json::array();
    // Read as unsigned char, since a plain char may be signed and would give 255 as -1.
    for (unsigned char c : image->rgba()) bytes.push_back(c);
    return bytes;
  });
  t["size"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto image = TRY(image_arg(inv, "rid"));
    return nlohmann::json{{"width", image->width()}, {"height", image->height()}};
  });
  return t;
}

}  // namespace shellkit::commands
