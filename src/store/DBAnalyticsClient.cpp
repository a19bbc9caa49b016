#include "store/DBAnalyticsClient.h"

#include "store/Store.h"
#include "store/VxManagedObjectContext.h"

namespace pulsegram {

Result<> DBAnalyticsClient::initializeWith(const std::string& appId) {
  return initializeWith(Store::shared(), appId);
}

Result<> DBAnalyticsClient::initializeWith(const std::shared_ptr<Store>& store, const std::string& appId) {
  // The purge and the insert share one save, so a failure or a crash between them can't leave
  // the library without a client record, and two concurrent writers can't leave two.
  VxManagedObjectContext context(store);
  context.purge<DBAnalyticsClient>();
  DBAnalyticsClient client;
  client.appId = appId;
  context.insert(std::move(client));
  auto saved = context.save();
  if (!saved) return saved.error();
  return {};
}

}  // namespace pulsegram
