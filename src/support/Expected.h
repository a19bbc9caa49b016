#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace pulsegram {

/// A value or the error that prevented it, for failures that travel inside the library without
/// exceptions. Reading `value()` of a failed result (or `error()` of a good one) throws
/// std::bad_variant_access: that is a bug in the caller, never a path the public interface takes.
template <class T, class E>
class Expected {
  static_assert(!std::is_same_v<T, E>, "a value and its error must differ in type");

 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool hasValue() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return hasValue(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

}  // namespace pulsegram
