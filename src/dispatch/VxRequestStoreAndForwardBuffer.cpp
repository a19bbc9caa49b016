#include "dispatch/VxRequestStoreAndForwardBuffer.h"

#include "store/VxManagedObjectContext.h"
#include "support/Logging.h"

namespace pulsegram {

StoreResult<> VxRequestStoreAndForwardBuffer::add(DBRequestBuffer row, std::string_view apiRawValue) const {
  VxLog::log("Saving to core data:" + std::string(apiRawValue));
  VxManagedObjectContext context(store());
  context.insert(std::move(row));
  auto saved = context.save();
  if (!saved) return saved.error();
  return {};
}

StoreResult<std::vector<DBRequestBuffer>> VxRequestStoreAndForwardBuffer::queuedRequests(
    std::size_t limit) const {
  VxLog::log("Loading requests from core data.");
  FetchRequest request;
  request.sortKeys = {"loggedAtTime"};
  request.fetchLimit = limit;
  return store()->getManagedObjects<DBRequestBuffer>(request);
}

StoreResult<std::size_t> VxRequestStoreAndForwardBuffer::remove(
    const std::vector<std::string>& idempotencyIds) const {
  VxManagedObjectContext context(store());
  context.deleteObjects<DBRequestBuffer>({Predicate::in("idempotencyId", idempotencyIds)});
  auto saved = context.save();
  if (!saved) return saved.error();
  VxLog::log("Removed from core data count: " + std::to_string(saved.value().deleted));
  return saved.value().deleted;
}

StoreResult<std::size_t> VxRequestStoreAndForwardBuffer::discardRows(
    const std::vector<std::int64_t>& rowIds) const {
  VxManagedObjectContext context(store());
  context.deleteObjects<DBRequestBuffer>(
      {Predicate::in("rowId", std::vector<StoreValue>(rowIds.begin(), rowIds.end()))});
  auto saved = context.save();
  if (!saved) {
    VxLELogger::appError.log(
        "Could not delete " + std::to_string(rowIds.size()) + " stored requests that could not be decoded.",
        saved.error());
    return saved.error();
  }
  VxLELogger::appError.log("Deleted " + std::to_string(saved.value().deleted) +
                           " stored requests that could not be decoded.");
  return saved.value().deleted;
}

StoreResult<std::size_t> VxRequestStoreAndForwardBuffer::count() const {
  return store()->count<DBRequestBuffer>();
}

}  // namespace pulsegram
