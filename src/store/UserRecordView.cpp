/*
 * Holds the process-wide, never-destroyed view of UserRow, sorted by userId, and refetches it on
 * each did-save notification from the store it read.
 */
#include "store/UserRecordView.h"

namespace pulsegram {

UserRecordView& UserRecordView::shared() {
  static auto* instance = new UserRecordView;
  return *instance;
}

UserRecordView::UserRecordView() {
  platform::NotificationCenter::defaultCenter().addObserver(
      Store::didSaveNotification, nullptr, nullptr,
      [this](const platform::Notification& notification) { view_.storeDidSave(notification); });
}

std::optional<UserRow> UserRecordView::user() { return view_.current(); }

void UserRecordView::controllerDidChangeContent() { view_.refetch(); }

}  // namespace pulsegram
