// The image group: RGBA images kept in the calling web view's resource table,
// made from pixels, from PNG bytes or from a PNG file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.hpp"
#include "platform/core/invocation.hpp"
#include "platform/resources.hpp"
#include "platform/core/result.hpp"

namespace shellkit::commands {

inline constexpr int max_image_side = 8192;
inline constexpr std::size_t max_image_bytes = 4u << 20;     // RGBA pixels (1024 x 1024)
inline constexpr std::size_t max_encoded_bytes = 16u << 20;  // PNG bytes, from a page or a file

class Image : public Resource {
 public:
  Image(int width, int height, std::string rgba) : width_(width), height_(height), rgba_(std::move(rgba)) {}
  int width() const { return width_; }
  int height() const { return height_; }
  const std::string& rgba() const { return rgba_; }
  Icon icon() const { return Icon{width_, height_, rgba_}; }

 private:
  int width_;
  int height_;
  std::string rgba_;
};

// Checks a size and its pixels against the bounds above.
Status check_image(int width, int height, std::size_t rgba_bytes);
// Decodes PNG bytes; the size in the header is checked before any pixel is decoded.
Result<std::shared_ptr<Image>> decode_png(std::string_view bytes);
// Reads a PNG file that lies in the user's or the system's data directories.
Result<std::shared_ptr<Image>> read_png_file(std::string_view path);

// The image an argument names by its resource id (of the caller's web view).
Result<std::shared_ptr<Image>> image_arg(const Invocation& inv, std::string_view key);
// The same, for a key of `args` (an object nested in the call's arguments).
Result<std::shared_ptr<Image>> image_arg(const Invocation& inv, const Args& args, std::string_view key);
// The same, looked up in `resources` under `webview_id`.
Result<std::shared_ptr<Image>> image_arg(const ResourceTable& resources, std::uint64_t webview_id, const Args& args,
                                         std::string_view key);

CommandTable image_commands();

}  // namespace shellkit::commands
