// The outcome of a step that can fail: its value, or the one reason word that says why it failed.
//
// Reasons are the service's failure words ("network_error", "hls_invalid", "track_invalid", ...): a
// task hands the reason it ends with to its "error" event unchanged, and "cancelled" (the stream or
// the task was replaced) is never written. A failed Result always has a reason; one that succeeded has
// none. `Result<>` carries no value: success, or a reason.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace vel::soundcloud {

// A reason word, never empty, for building a failed Result: `return Failure{"page_invalid"};`.
struct Failure {
  std::string reason;
};

template <typename T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Failure failure) : reason_(std::move(failure.reason)) { assert(!reason_.empty()); }

  bool ok() const { return value_.has_value(); }
  // Empty on success.
  const std::string& reason() const { return reason_; }
  // The failure, to hand on as the failure of another Result.
  Failure failure() const { return Failure{reason_}; }

  // The value: only on success.
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

 private:
  T& checked() {
    assert(value_.has_value());
    return *value_;
  }
  const T& checked() const {
    assert(value_.has_value());
    return *value_;
  }

  std::optional<T> value_;
  std::string reason_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : reason_(std::move(failure.reason)) { assert(!reason_.empty()); }

  bool ok() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }
  Failure failure() const { return Failure{reason_}; }

 private:
  std::string reason_;
};

}  // namespace vel::soundcloud
