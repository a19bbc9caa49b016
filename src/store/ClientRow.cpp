#include "store/ClientRow.h"

#include "store/Store.h"
#include "store/UnitOfWork.h"

namespace pulsegram {

Result<> ClientRow::initializeWith(const std::string& appId) {
  return initializeWith(Store::shared(), appId);
}

Result<> ClientRow::initializeWith(const std::shared_ptr<Store>& store, const std::string& appId) {
  // The purge and the insert share one save, so a failure or a crash between them can't leave
  // the library without a client record, and two concurrent writers can't leave two.
  UnitOfWork context(store);
  context.purge<ClientRow>();
  ClientRow client;
  client.appId = appId;
  context.insert(std::move(client));
  auto saved = context.save();
  if (!saved) return saved.error();
  return {};
}

}  // namespace pulsegram
