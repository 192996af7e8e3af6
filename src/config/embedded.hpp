// Files embedded into the program at build time.
#pragma once

#include <string_view>

namespace ormi::embedded {
extern const std::string_view index_html;       // the built-in start page
extern const std::string_view default_icon_rgba; // 32x32 RGBA of icons/32x32.png
}  // namespace ormi::embedded
