// Making a release patch (an "ORMI delta", see delta_format.hpp) from an earlier release to
// the new one; used by the ormi-delta tool at release time.
//
// Both files are scanned for zstd frames: the magic 28 B5 2F FD, a header that declares a
// content size of at most delta::max_frame_content with a window no larger, and a frame that
// decodes to exactly that. Anything else is raw bytes. A frame or a longer raw run of the new
// file found verbatim in the old one becomes a copy; a frame that ZSTD_compressCCtx at the
// patch's level reproduces byte for byte becomes a zstd segment; everything else is raw. The
// x86-64 code of both and its programs' unwind, exception and address tables
// (delta_code_regions.hpp) are filtered before the payload is compressed, with label tables that
// pair each new program's function starts with those of the old program most like it; the
// patch is made with and without them and the smaller kept.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "updates/delta_format.hpp"

namespace ormi::updates::delta {

struct MakeOptions {
  int level = 0;           // the level the frames were made with; 0: the first of 1..19 that reproduces one
  int payload_level = 19;  // for a zstd payload
  // The payload's coding; unset: the smaller of the two (LZMA2 only up to lzma_payload_limit).
  std::optional<PayloadCoding> coding;
};

struct MakeReport {
  std::size_t copied = 0, recompressed = 0, raw = 0;  // bytes of the new file by segment kind
  std::size_t frames_kept_raw = 0;                    // frames that the level does not reproduce
  std::size_t reference = 0, payload = 0;             // uncompressed sizes
  std::size_t code = 0;                               // bytes of both filtered as x86-64 code
};

shellkit::Result<std::string> make_patch(std::string_view base, std::string_view target, const MakeOptions& options,
                                         MakeReport* report = nullptr);

}  // namespace ormi::updates::delta
