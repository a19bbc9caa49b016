/*
 * Holds the process-wide, never-destroyed view of DBUser, sorted by userId; its did-save observer
 * refetches it when the store saves a DBUser change.
 */
#include "store/VxUser.h"

namespace pulsegram {

VxUser& VxUser::shared() {
  static auto* instance = new VxUser;
  return *instance;
}

VxUser::VxUser() {
  platform::NotificationCenter::defaultCenter().addObserver(
      Store::didSaveNotification, nullptr, nullptr,
      [this](const platform::Notification& notification) { view_.storeDidSave(notification); });
}

std::optional<DBUser> VxUser::user() { return view_.current(); }

void VxUser::controllerDidChangeContent() { view_.refetch(); }

}  // namespace pulsegram
