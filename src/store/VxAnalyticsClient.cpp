/*
 * Serves the cached DBAnalyticsClient record, and records the device attributes sent by saving a
 * changed copy of it back.
 */
#include "store/VxAnalyticsClient.h"

#include "store/SqliteHandles.h"
#include "store/VxManagedObjectContext.h"

namespace pulsegram {

VxAnalyticsClient& VxAnalyticsClient::shared() {
  static auto* instance = new VxAnalyticsClient;
  return *instance;
}

VxAnalyticsClient::VxAnalyticsClient() {
  platform::NotificationCenter::defaultCenter().addObserver(
      Store::didSaveNotification, nullptr, nullptr,
      [this](const platform::Notification& notification) { view_.storeDidSave(notification); });
}

std::optional<DBAnalyticsClient> VxAnalyticsClient::client() { return view_.current(); }

void VxAnalyticsClient::controllerDidChangeContent() { view_.refetch(); }

Result<> VxAnalyticsClient::setDeviceAttributesSent(std::map<std::string, std::string> attributes) {
  auto record = client();
  // With no cached record there is no row to update, so this fails with SQLITE_NOTFOUND before any
  // save is attempted.
  if (!record) {
    return store_internal::storeError(SQLITE_NOTFOUND, "Could not record the device attributes sent",
                                      "there is no client record");
  }
  record->deviceAttributesSent = std::move(attributes);
  VxManagedObjectContext context(Store::shared());
  // The update writes every attribute of the cached copy over the row with its rowId, not only the
  // attribute map.
  context.update(std::move(*record));
  auto saved = context.save();
  if (!saved) return saved.error();
  return {};
}

}  // namespace pulsegram
