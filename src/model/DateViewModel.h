#pragma once

#include <chrono>
#include <concepts>
#include <string>

#include "pulsegram/Date.h"

namespace pulsegram {

/// A date with its ISO-8601 rendering, "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC (such as
/// 2021-03-04T05:06:07.089Z), the one form in which the library sends dates. The rendering does
/// not depend on the process's time zone or locale; milliseconds are truncated (toward the past,
/// also before 1970), never rounded up. Years 1 to 9999 (all a value keeps) have four digits. An
/// immutable value: safe to share between threads.
class DateViewModel {
 public:
  /// Microseconds since 1970: the precision of dates in values, wide enough for years 1 to 9999.
  using Moment = std::chrono::sys_time<std::chrono::microseconds>;

  /// Always succeeds.
  explicit DateViewModel(Moment date);
  /// Floored to microseconds.
  explicit DateViewModel(Date date);
  /// Any coarser time point (a day, a second), without the ambiguity of converting to either.
  template <class Duration>
  requires std::convertible_to<std::chrono::sys_time<Duration>, Moment>
  explicit DateViewModel(std::chrono::sys_time<Duration> date) : DateViewModel(Moment(date)) {}

  Moment date() const { return date_; }
  const std::string& isoString() const { return isoString_; }

  /// The date for display: the medium date style of the current locale, in the current time zone
  /// (platform/Locale.h), without a time part, such as "Mar 4, 2021". Never sent. Thread-safe.
  std::string description() const;

 private:
  Moment date_;
  std::string isoString_;
};

}  // namespace pulsegram
