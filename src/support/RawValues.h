#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace pulsegram {

/// The cases of an enumeration paired with their raw values (the texts they travel as), read
/// both ways. Conversion from text is exact and case-sensitive.
template <class E, std::size_t N>
class RawValueTable {
 public:
  constexpr explicit RawValueTable(std::array<std::pair<E, std::string_view>, N> rows) : rows_(rows) {}

  /// The raw value of `value` (empty for a value not in the table).
  constexpr std::string_view rawValue(E value) const noexcept {
    for (const auto& [each, raw] : rows_) {
      if (each == value) return raw;
    }
    return {};
  }

  /// The case whose raw value is exactly `text`, or nothing.
  constexpr std::optional<E> fromRawValue(std::string_view text) const noexcept {
    for (const auto& [each, raw] : rows_) {
      if (raw == text) return each;
    }
    return std::nullopt;
  }

 private:
  std::array<std::pair<E, std::string_view>, N> rows_;
};

}  // namespace pulsegram
