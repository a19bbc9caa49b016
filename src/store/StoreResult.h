#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "platform/Error.h"

namespace pulsegram {

/// The outcome of a store operation: a value, or the error that kept it from being made.
/// `StoreResult<>` carries no value: default-constructed it means success.
template <class T = std::monostate>
class StoreResult {
 public:
  StoreResult() requires std::is_same_v<T, std::monostate> : state_(std::monostate{}) {}
  StoreResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  StoreResult(platform::Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  /// The value; only valid when `ok()`.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  /// The error; only valid when `!ok()`.
  const platform::Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, platform::Error> state_;
};

}  // namespace pulsegram
