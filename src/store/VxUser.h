#pragma once

#include <optional>

#include "store/DBUser.h"
#include "store/StoreView.h"

namespace pulsegram {

/// The live view of the user record. Thread-safe; reads are served from memory and kept current
/// by the store's did-save notification.
class VxUser {
 public:
  /// The process's accessor (never destroyed). Registers its did-save observer once.
  static VxUser& shared();

  /// A copy of the current user record (the greatest `userId` when several exist), or none.
  std::optional<DBUser> user();

  /// Refetches the record from the store.
  void controllerDidChangeContent();

 private:
  VxUser();
  StoreView<DBUser> view_{"userId"};
};

}  // namespace pulsegram
