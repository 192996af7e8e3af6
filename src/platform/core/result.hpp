// A small expected-like result for fallible calls across module boundaries.
// Failures carry one human-readable message: the text a page or a log line
// shows; and a kind, for the few callers that must tell failures apart
// without reading that text.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace shellkit {

enum class ErrorKind {
  failed,       // any failure that needs no telling apart
  handed_over,  // this launch's work went to another instance (see plugin.hpp)
  no_room,      // a bound on what may wait was reached (events on their way to pages)
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::failed;
};

inline Error fail(std::string message, ErrorKind kind = ErrorKind::failed) { return Error{std::move(message), kind}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { assert(!has_value()); return std::get<1>(v_); }
  const std::string& message() const { return error().message; }
  // Whether this is a failure of that kind.
  bool failed_with(ErrorKind kind) const noexcept { return !has_value() && std::get<1>(v_).kind == kind; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return !failed_; }
  const Error& error() const { assert(failed_); return error_; }
  const std::string& message() const { return error().message; }
  // Whether this is a failure of that kind.
  bool failed_with(ErrorKind kind) const noexcept { return failed_ && error_.kind == kind; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

namespace detail {
// What TRY gives once it has seen a success: the value, or nothing for a Status.
template <class T>
T try_value(Result<T>&& r) { return std::move(r).value(); }
template <class T>
T try_value(const Result<T>& r) { return r.value(); }
inline void try_value(const Status&) {}
inline void try_value(Status&&) {}
}  // namespace detail

}  // namespace shellkit

// TRY(expr): the value of a Result expression (nothing for a Status), or, on a
// failure, returns that Error unchanged, kind and message, from the enclosing
// function, whose result must take an Error. A statement expression, which GCC
// and Clang both support.
#define TRY(...)                                                 \
  ({                                                             \
    auto&& shellkit_try_result_ = (__VA_ARGS__);                 \
    if (!shellkit_try_result_) return shellkit_try_result_.error(); \
    ::shellkit::detail::try_value(                               \
        static_cast<decltype(shellkit_try_result_)&&>(shellkit_try_result_)); \
  })
