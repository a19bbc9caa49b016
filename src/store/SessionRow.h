#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace pulsegram {

/// A session row. Part of the store's schema; the library itself neither writes nor reads it.
struct SessionRow {
  // The table's name in every store written so far: stores on users' disks keep it.
  static constexpr std::string_view entityName() { return "DBSession"; }

  std::int64_t rowId = 0;
  std::optional<std::string> appId;
  std::optional<platform::TimePoint> endTime;  // kept to the microsecond
  std::optional<bool> isPaused;
  std::optional<std::string> sessionId;
  std::optional<platform::TimePoint> startTime;
  std::optional<double> timeDuration;

  bool operator==(const SessionRow&) const = default;
};

}  // namespace pulsegram
