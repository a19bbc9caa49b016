#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace pulsegram {

class Store;

/// The client record: which application the library was configured for. At most one exists
/// after any writer has run. A plain value; the writers are thread-safe.
struct ClientRow {
  // The table's name in every store written so far: stores on users' disks keep it.
  static constexpr std::string_view entityName() { return "DBAnalyticsClient"; }

  std::int64_t rowId = 0;  // assigned by the store on insert
  std::optional<std::string> accessToken;
  std::optional<std::string> appId;
  std::optional<std::string> refreshToken;
  /// The device attributes last handed to the queue; stored as a JSON object.
  std::optional<std::map<std::string, std::string>> deviceAttributesSent;

  bool operator==(const ClientRow&) const = default;

  /// Replaces every client record with one holding `appId` (the other attributes absent), in one
  /// transaction of `Store::shared()`: a failure leaves the previous record in place. Returns the
  /// store's error on failure; never throws.
  static Result<> initializeWith(const std::string& appId);
  /// The same, on `store`.
  static Result<> initializeWith(const std::shared_ptr<Store>& store, const std::string& appId);
};

}  // namespace pulsegram
