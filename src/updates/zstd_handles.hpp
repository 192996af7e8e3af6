// Owners of libzstd's compression and decompression contexts.
#pragma once

#include <memory>

#include <zstd.h>

namespace ormi::updates {

struct ZstdCCtxDeleter {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};
struct ZstdDCtxDeleter {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};
using ZstdCCtx = std::unique_ptr<ZSTD_CCtx, ZstdCCtxDeleter>;
using ZstdDCtx = std::unique_ptr<ZSTD_DCtx, ZstdDCtxDeleter>;

}  // namespace ormi::updates
