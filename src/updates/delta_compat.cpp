/*
 * Compares a feed entry with the patch format this shell reads and the libzstd it runs with. The
 * first check that fails gives the reason, which take_patch logs before it answers false.
 */
#include "updates/delta_compat.hpp"

#include <zstd.h>

#include "platform/core/log.hpp"
#include "updates/delta_format.hpp"

namespace ormi::updates {

shellkit::Status patch_applies_here(const PatchEntry& patch) {
  // Comes first because the checks below dereference these fields.
  if (!patch.format || !patch.zstd || !patch.level) {
    return shellkit::fail("the feed does not say which patch format and libzstd made the patch");
  }
  if (*patch.format != delta::format_version) {
    return shellkit::fail("the patch has format " + std::to_string(*patch.format) + "; this shell reads format " +
                          std::to_string(delta::format_version));
  }
  // Level 0 skips the comparison; otherwise the version strings must match exactly, so even a
  // difference in the last number refuses the patch.
  if (*patch.level != 0 && *patch.zstd != ZSTD_versionString()) {
    return shellkit::fail("the patch was made with libzstd " + *patch.zstd + "; this shell has libzstd " +
                          ZSTD_versionString());
  }
  return {};
}

bool take_patch(const PatchEntry& patch, std::string_view from, std::string_view to) {
  auto applies = patch_applies_here(patch);
  if (!applies) {
    shellkit::log::warning("the patch from " + std::string(from) + " to " + std::string(to) + " is not fetched (" +
                           applies.message() + "); downloading the whole release");
  }
  return static_cast<bool>(applies);
}

}  // namespace ormi::updates
