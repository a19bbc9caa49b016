#pragma once

#include <optional>

#include "store/StoreView.h"
#include "store/UserRow.h"

namespace pulsegram {

/// The live view of the user record. Thread-safe; reads are served from memory and kept current
/// by the store's did-save notification.
class UserRecordView {
 public:
  /// The process's accessor (never destroyed). Registers its did-save observer once.
  static UserRecordView& shared();

  /// A copy of the current user record (the greatest `userId` when several exist), or none.
  std::optional<UserRow> user();

  /// Refetches the record from the store.
  void controllerDidChangeContent();

 private:
  UserRecordView();
  StoreView<UserRow> view_{"userId"};
};

}  // namespace pulsegram
