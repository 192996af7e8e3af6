// A small expected-like result for fallible calls across module boundaries.
// Failures carry one human-readable message: the text a page or a log line shows.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace shellkit {

struct Error {
  std::string message;
};

// Converts implicitly to a Result of any type, so `return fail(...)` works whatever the function
// returns on success.
inline Error fail(std::string message) { return Error{std::move(message)}; }

// Holds either a value or an error, told apart by the variant's index. A Result<bool> holding
// false still tests true, since the test asks about success.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Check for success first: with asserts compiled out, std::get throws std::bad_variant_access on
  // a failed result.
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { assert(!has_value()); return std::get<1>(v_); }
  const std::string& message() const { return error().message; }

 private:
  std::variant<T, Error> v_;
};

// std::variant cannot hold void, so success is just the default state, which is what `return {};`
// gives.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return !failed_; }
  const Error& error() const { assert(failed_); return error_; }
  const std::string& message() const { return error().message; }

 private:
  Error error_;
  // Kept apart from the message, so a failure with an empty message is still a failure.
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace shellkit
