// Whether this shell can apply a patch a release feed offers, decided from the feed entry
// alone, before anything is fetched: the patch format must be the one it reads, and when the
// patch has blocks to compress again, the libzstd that made it must be this shell's (another
// one could compress them into other bytes, and the rebuilt release would fail its signature
// check after the patch had been fetched and applied for nothing).
#pragma once

#include <string_view>

#include "platform/core/result.hpp"
#include "updates/manifest.hpp"

namespace ormi::updates {

// Fails with the reason the patch cannot be applied here.
shellkit::Status patch_applies_here(const PatchEntry& patch);

// patch_applies_here, and when it fails a line in the log that the whole release from `from`
// to `to` is downloaded instead.
bool take_patch(const PatchEntry& patch, std::string_view from, std::string_view to);

}  // namespace ormi::updates
