// Page scripts of the shell's services, embedded at build time from js/.
#pragma once

#include <string_view>

namespace ormi::bridge::scripts {
extern const std::string_view process_js;
extern const std::string_view opener_js;
}  // namespace ormi::bridge::scripts
