#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace pulsegram {

class Store;

/// The user record: who the current user is. At most one exists after any writer has run.
/// A plain value; the writers are thread-safe.
struct UserRow {
  // The table's name in every store written so far: stores on users' disks keep it.
  static constexpr std::string_view entityName() { return "DBUser"; }
  static constexpr const char* guestLoginMechanism = "GUEST";
  static constexpr const char* authenticatedLoginMechanism = "AUTH";

  std::int64_t rowId = 0;  // assigned by the store on insert
  std::optional<std::string> loginMechanism;
  std::optional<std::string> userId;

  bool operator==(const UserRow&) const = default;

  /// Replaces every user record with a guest: a new upper-case UUID as `userId`, login mechanism
  /// "GUEST", in one transaction of `Store::shared()` (a failure leaves the previous record).
  /// Returns the store's error on failure; never throws.
  static Result<> initializeGuestUser();
  static Result<> initializeGuestUser(const std::shared_ptr<Store>& store);

  /// Replaces every user record with `userId`, login mechanism "AUTH", in one transaction of
  /// `Store::shared()` (a failure leaves the previous record). Returns the store's error on
  /// failure; never throws.
  static Result<> addAuthenticatedUser(const std::string& userId);
  static Result<> addAuthenticatedUser(const std::shared_ptr<Store>& store, const std::string& userId);
};

}  // namespace pulsegram
