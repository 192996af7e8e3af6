// Single-owner handles of C libraries: a std::unique_ptr whose deleter calls
// the library's own free function.
#pragma once

#include <memory>

namespace shellkit {

// The deleter of a handle with one owner: calls `Free` on a pointer that is
// not null. UniqueHandle<GMainLoop, g_main_loop_unref>,
// UniqueHandle<ZSTD_DCtx, ZSTD_freeDCtx> and the like.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};
template <class T, auto Free>
using UniqueHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace shellkit
