// Owners of libzstd's compression and decompression contexts.
#pragma once

#include <zstd.h>

#include "platform/unique_handle.hpp"

namespace ormi::updates {

using ZstdCCtx = shellkit::UniqueHandle<ZSTD_CCtx, ZSTD_freeCCtx>;
using ZstdDCtx = shellkit::UniqueHandle<ZSTD_DCtx, ZSTD_freeDCtx>;

}  // namespace ormi::updates
