#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "platform/Error.h"

namespace pulsegram {

/// The outcome of an operation that can fail: a value, or the error that kept it from being
/// made. `Result<>` carries no value; default-constructed it means success. True means success
/// everywhere in the library, and a result is never dropped silently: ignoring one takes a
/// `(void)` and a comment saying why.
///
/// Reading `value()` of a failed result (or `error()` of a good one) throws
/// std::bad_variant_access: that is a bug in the caller, never a path the public interface takes.
template <class T = std::monostate, class E = platform::Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, E>, "a value and its error must differ in type");

 public:
  Result() requires std::is_same_v<T, std::monostate> : state_(std::monostate{}) {}
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

}  // namespace pulsegram
