/*
 * Declares one constant string view; `extern` gives its includers one shared object.
 */
#pragma once

#include <string_view>

namespace ormi::updates::scripts {
extern const std::string_view updater_js;
}  // namespace ormi::updates::scripts
