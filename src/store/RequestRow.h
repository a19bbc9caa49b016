#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace pulsegram {

/// One queued request as it lies in the store. The store treats `request` as opaque bytes: the
/// request record's own archive, written and decoded by the request queue. A plain value.
struct RequestRow {
  // The table's name in every store written so far: stores on users' disks keep it.
  static constexpr std::string_view entityName() { return "DBRequestBuffer"; }

  std::int64_t rowId = 0;  // assigned by the store on insert; gives insertion order
  std::string idempotencyId;
  platform::TimePoint loggedAtTime;  // kept to the microsecond
  std::string request;
  /// The id of the process (its journal) that sends the request; none for rows earlier releases
  /// stored, which the first process to look takes over.
  std::optional<std::string> owner = std::nullopt;

  bool operator==(const RequestRow&) const = default;
};

}  // namespace pulsegram
