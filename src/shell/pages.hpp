// Pages of the shell's own, embedded at build time from pages/.
#pragma once

#include <string_view>

namespace ormi::shell::pages {
extern const std::string_view error_html;
}  // namespace ormi::shell::pages
