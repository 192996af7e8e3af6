// RAII handles for GLib/GObject resources. `adopt` takes over a reference the
// caller already owns (a "transfer full" return); `ref` adds one of its own.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/unique_handle.hpp"

namespace shellkit {

// Owns one GObject reference or none. Copying adds a reference; moving carries it over and leaves
// the source null.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* p) { return GObjectPtr(p); }
  static GObjectPtr ref(T* p) {
    if (p) g_object_ref(p);
    return GObjectPtr(p);
  }
  GObjectPtr(const GObjectPtr& o) : p_(o.p_) { if (p_) g_object_ref(p_); }
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // The by-value parameter does the copy or move, and after the swap it drops the old reference as
  // it is destroyed, so assigning a handle to itself keeps the object alive.
  GObjectPtr& operator=(GObjectPtr o) noexcept { std::swap(p_, o.p_); return *this; }
  ~GObjectPtr() { if (p_) g_object_unref(p_); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // The caller takes over the reference and must unref it; the destructor then has nothing to
  // drop.
  T* release() noexcept { return std::exchange(p_, nullptr); }
  // The temporary takes the pointer and unrefs it, so p_ is already null if dropping the last
  // reference runs code that looks at this handle.
  void reset() { GObjectPtr().swap(*this); }
  void swap(GObjectPtr& o) noexcept { std::swap(p_, o.p_); }

 private:
  explicit GObjectPtr(T* p) : p_(p) {}
  T* p_ = nullptr;
};

using GMainContextPtr = UniqueHandle<GMainContext, g_main_context_unref>;
using GMainLoopPtr = UniqueHandle<GMainLoop, g_main_loop_unref>;

struct GFreeDeleter {
  void operator()(void* p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// g_error_free must not be given null; unique_ptr does not call its deleter for a null pointer.
struct GErrorDeleter {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Frees the strings as well as the array, so the array must own them.
struct GStrvDeleter {
  void operator()(char** v) const noexcept { g_strfreev(v); }
};
using GStrvPtr = std::unique_ptr<char*, GStrvDeleter>;

struct GBytesDeleter {
  void operator()(GBytes* b) const noexcept { g_bytes_unref(b); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

// A GVariant reference; floating references are sunk on adoption.
class GVariantPtr {
 public:
  GVariantPtr() = default;
  // Sinks a floating reference and takes a full one as it is, so a value fresh from g_variant_new
  // and a "transfer full" return both end up with one reference held here.
  static GVariantPtr adopt(GVariant* v) { return GVariantPtr(v ? g_variant_take_ref(v) : nullptr); }
  // A floating value has its reference claimed, not added to, so the caller has none left to drop;
  // any other value gains one.
  static GVariantPtr ref(GVariant* v) { return GVariantPtr(v ? g_variant_ref_sink(v) : nullptr); }
  GVariantPtr(const GVariantPtr& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
  GVariantPtr(GVariantPtr&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  GVariantPtr& operator=(GVariantPtr o) noexcept { std::swap(v_, o.v_); return *this; }
  ~GVariantPtr() { if (v_) g_variant_unref(v_); }
  GVariant* get() const noexcept { return v_; }
  explicit operator bool() const noexcept { return v_ != nullptr; }

 private:
  explicit GVariantPtr(GVariant* v) : v_(v) {}
  GVariant* v_ = nullptr;
};

// Output parameter for GError-reporting calls: `call(..., err.out())`.
class GErrorSlot {
 public:
  // GLib expects the location to hold null on entry, so pass the slot to another call only while
  // it is empty.
  GError** out() noexcept { return &e_; }
  explicit operator bool() const noexcept { return e_ != nullptr; }
  const GError* get() const noexcept { return e_; }
  std::string message() const { return e_ ? e_->message : std::string(); }
  ~GErrorSlot() { if (e_) g_error_free(e_); }

 private:
  GError* e_ = nullptr;
};

}  // namespace shellkit
