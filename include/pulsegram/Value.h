#pragma once

#include <any>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pulsegram/Date.h"
#include "pulsegram/Export.h"

namespace pulsegram {

class Value;

/// Text keys to values, kept in the order the host wrote them (duplicate keys are kept as given).
/// Written as `Parameters{{"plan", "gold"}, {"seats", 3}, {"trial", true}}`. A plain value type:
/// copy it freely; concurrent reads are safe.
using Parameters = std::vector<std::pair<std::string, Value>>;

namespace detail {

/// Integer types a host can mean as numbers. Character types are left out so that a stray 'A'
/// does not travel as 65; `bool` has its own constructor.
template <class T>
concept HostInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

/// Only `bool` itself, not the pointers and numbers that convert to it.
template <class T>
concept ExactlyBool = std::same_as<T, bool>;

// Dates a value keeps: 0001-01-01T00:00:00Z up to, not including, 10000-01-01T00:00:00Z.
inline constexpr std::int64_t kFirstDateMicroseconds = -62'135'596'800'000'000;
inline constexpr std::int64_t kEndDateMicroseconds = 253'402'300'800'000'000;

/// Microseconds since 1970 of `since` (floored), when that falls in years 1 to 9999. Checks the
/// range before converting, so that no duration, however coarse or fine, overflows on the way.
template <class Rep, class Period>
std::optional<std::int64_t> dateMicroseconds(std::chrono::duration<Rep, Period> since) noexcept {
  static_assert(std::is_arithmetic_v<Rep>, "dates need an arithmetic representation");
  using Factor = std::ratio_divide<Period, std::micro>;  // microseconds per tick
  // A first look in long double, which can't overflow (and is false for NaN): past it, every
  // product below stays within a few microseconds of the range.
  const long double approximate = static_cast<long double>(since.count()) *
                                  static_cast<long double>(Factor::num) /
                                  static_cast<long double>(Factor::den);
  if (!(approximate >= static_cast<long double>(kFirstDateMicroseconds) - 2.0L &&
        approximate <= static_cast<long double>(kEndDateMicroseconds) + 2.0L)) {
    return std::nullopt;
  }
  std::int64_t microseconds = 0;
  if constexpr (std::is_floating_point_v<Rep>) {
    microseconds = static_cast<std::int64_t>(std::floor(approximate));
  } else {
    // Exact: whole multiples of the factor's denominator, then the rest.
    using Wide = std::conditional_t<std::is_signed_v<Rep>, std::intmax_t, std::uintmax_t>;
    constexpr Wide num = static_cast<Wide>(Factor::num);
    constexpr Wide den = static_cast<Wide>(Factor::den);
    const Wide count = static_cast<Wide>(since.count());
    Wide whole = count / den;
    Wide rest = count % den;
    if constexpr (std::is_signed_v<Rep>) {
      if (rest < 0) {
        rest += den;
        --whole;
      }
    }
    Wide part = 0;
    if constexpr (num <= std::numeric_limits<Wide>::max() / den) {
      part = rest * num / den;
    } else {  // factors too large to multiply: a remainder below one tick can afford rounding
      part = static_cast<Wide>(static_cast<long double>(rest) * static_cast<long double>(num) /
                               static_cast<long double>(den));
    }
    microseconds = static_cast<std::int64_t>(whole * num + part);
  }
  if (microseconds < kFirstDateMicroseconds || microseconds >= kEndDateMicroseconds) return std::nullopt;
  return microseconds;
}

// A date the host gave outside years 1 to 9999: kept as a date, refused when typed.
struct OutOfRangeDate {};

}  // namespace detail

/// A value of any type handed over by the host: an event parameter or a user attribute value.
/// It holds what C++ gave it; the library decides later which kinds it accepts (text, numbers,
/// booleans and dates) and refuses the rest (null, arrays, dictionaries, other objects).
///
/// Literals type as a host expects: "text" and std::string are text, `true` is a boolean (never a
/// number), `3` and `3.5` are numbers, a null `const char*` is null and no pointer ever becomes a
/// boolean. A plain value type: copy it freely; concurrent reads are safe. Never throws except
/// std::bad_alloc when memory runs out.
class PULSEGRAM_EXPORT Value {
 public:
  /// What a value holds. Signed and unsigned integers of any width are `integer`; float, double
  /// and long double are `floatingPoint`.
  enum class Kind { null, text, boolean, integer, floatingPoint, date, array, dictionary, object };

  using Array = std::vector<Value>;
  using Dictionary = Parameters;

  /// Null.
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}

  /// Text. A null pointer gives null instead.
  Value(const char* text) {
    if (text != nullptr) storage_.emplace<std::string>(text);
  }
  Value(std::string text) noexcept : storage_(std::in_place_type<std::string>, std::move(text)) {}
  Value(std::string_view text) : storage_(std::in_place_type<std::string>, text) {}

  /// A boolean: only a real `bool` binds here, so pointers and numbers never become booleans.
  template <detail::ExactlyBool T>
  Value(T flag) noexcept : storage_(std::in_place_type<bool>, flag) {}

  /// An integer of any width and signedness.
  template <detail::HostInteger T>
  Value(T number) noexcept {
    if constexpr (std::is_signed_v<T>) {
      storage_.emplace<std::int64_t>(number);
    } else {
      storage_.emplace<std::uint64_t>(number);
    }
  }

  /// A floating-point number (held as double; a long double out of range becomes infinite).
  template <std::floating_point T>
  Value(T number) noexcept : storage_(std::in_place_type<double>, static_cast<double>(number)) {}

  /// A date as a value keeps it: microseconds since 1970, covering years 1 to 9999 exactly
  /// (wider than the nanoseconds of `Date`, which end in 2262).
  using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

  /// A date, from a system-clock time point of any precision and arithmetic representation,
  /// floored to microseconds. A date outside years 1 to 9999 (NaN included) stays a date that
  /// `date()` doesn't give and that is refused as a parameter or attribute value, never wrapped.
  template <class Duration>
  Value(std::chrono::time_point<std::chrono::system_clock, Duration> date) noexcept {
    if (const auto microseconds = detail::dateMicroseconds(date.time_since_epoch())) {
      storage_.emplace<Timestamp>(std::chrono::microseconds(*microseconds));
    } else {
      storage_.emplace<detail::OutOfRangeDate>();
    }
  }

  Value(Array array) noexcept : storage_(std::in_place_type<Array>, std::move(array)) {}
  Value(Dictionary dictionary) noexcept : storage_(std::in_place_type<Dictionary>, std::move(dictionary)) {}

  /// An object of a type the library does not interpret (always refused as a parameter or
  /// attribute value). A named factory, so that nothing turns into one by accident.
  static Value fromObject(std::any object) noexcept {
    Value value;
    value.storage_.emplace<std::any>(std::move(object));
    return value;
  }

  /// What the value holds.
  Kind kind() const noexcept;

  /// The text, or nullptr when the value is no text. Valid while the value lives unchanged.
  const std::string* text() const noexcept { return std::get_if<std::string>(&storage_); }

  /// The boolean, when the value is one.
  std::optional<bool> boolean() const noexcept;

  /// An integer or floating-point value as a double (large integers lose precision), when the
  /// value is a number. Booleans are not numbers.
  std::optional<double> number() const noexcept;

  /// The date, when the value is one within years 1 to 9999 (see `Timestamp`).
  std::optional<Timestamp> date() const noexcept;

  /// The elements, entries or object, or nullptr when the value is of another kind.
  const Array* array() const noexcept { return std::get_if<Array>(&storage_); }
  const Dictionary* dictionary() const noexcept { return std::get_if<Dictionary>(&storage_); }
  const std::any* object() const noexcept { return std::get_if<std::any>(&storage_); }

 private:
  std::variant<std::monostate, std::string, bool, std::int64_t, std::uint64_t, double, Timestamp,
               detail::OutOfRangeDate, Array, Dictionary, std::any>
      storage_;
};

}  // namespace pulsegram
