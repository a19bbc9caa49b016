/*
 * Wraps a store view of client rows keyed by "appId". The store's did-save notifications are fed
 * into that view, reads copy the row out of it, and updates write a changed copy through a unit of
 * work on the shared store.
 */
#include "store/ClientRecordView.h"

#include "store/SqliteHandles.h"
#include "store/UnitOfWork.h"

namespace pulsegram {

ClientRecordView& ClientRecordView::shared() {
  static auto* instance = new ClientRecordView;
  return *instance;
}

ClientRecordView::ClientRecordView() {
  platform::NotificationCenter::defaultCenter().addObserver(
      Store::didSaveNotification, nullptr, nullptr,
      [this](const platform::Notification& notification) { view_.storeDidSave(notification); });
}

std::optional<ClientRow> ClientRecordView::client() { return view_.current(); }

void ClientRecordView::controllerDidChangeContent() { view_.refetch(); }

Result<> ClientRecordView::setDeviceAttributesSent(std::map<std::string, std::string> attributes) {
  auto record = client();
  // With no record the call fails with SQLITE_NOTFOUND in the store's error domain rather than
  // creating a record.
  if (!record) {
    return store_internal::storeError(SQLITE_NOTFOUND, "Could not record the device attributes sent",
                                      "there is no client record");
  }
  record->deviceAttributesSent = std::move(attributes);
  UnitOfWork context(Store::shared());
  context.update(std::move(*record));
  auto saved = context.save();
  if (!saved) return saved.error();
  return {};
}

}  // namespace pulsegram
