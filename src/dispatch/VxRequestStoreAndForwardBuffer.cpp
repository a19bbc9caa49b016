/*
 * Persists queued server requests as DBRequestBuffer rows, along with a journal cursor. Each write
 * opens its own VxManagedObjectContext, stages inserts or deletes, and takes effect only on
 * `save`; a failed save comes back as the Result's error. Reads query `store()` directly.
 */
#include "dispatch/VxRequestStoreAndForwardBuffer.h"

#include "store/VxManagedObjectContext.h"
#include "support/Logging.h"

namespace pulsegram {

// `apiRawValue` is used only in the log line.
Result<> VxRequestStoreAndForwardBuffer::add(DBRequestBuffer row, std::string_view apiRawValue) const {
  VxLog::log("Saving to core data:" + std::string(apiRawValue));
  VxManagedObjectContext context(store());
  context.insert(std::move(row));
  auto saved = context.save();
  if (!saved) return saved.error();
  return {};
}

// The rows and the cursor are staged in one context and committed by a single save; existing
// cursors are purged before the new one is inserted.
Result<> VxRequestStoreAndForwardBuffer::addAll(std::vector<DBRequestBuffer> rows,
                                                std::optional<DBJournalCursor> cursor) const {
  VxManagedObjectContext context(store());
  for (auto& row : rows) context.insert(std::move(row));
  if (cursor) {
    context.purge<DBJournalCursor>();
    context.insert(*cursor);
  }
  auto saved = context.save();
  if (!saved) return saved.error();
  return {};
}

// With several cursors stored, the last one in fetch order is returned; with none, an empty
// optional.
Result<std::optional<DBJournalCursor>> VxRequestStoreAndForwardBuffer::journalCursor() const {
  auto cursors = store()->getManagedObjects<DBJournalCursor>();
  if (!cursors) return cursors.error();
  if (cursors.value().empty()) return std::optional<DBJournalCursor>{};
  return std::optional<DBJournalCursor>{cursors.value().back()};
}

Result<std::vector<DBRequestBuffer>> VxRequestStoreAndForwardBuffer::queuedRequests(
    std::size_t limit, const std::vector<std::string>& excluded) const {
  VxLog::log("Loading requests from core data.");
  FetchRequest request;
  request.sortKeys = {"loggedAtTime"};
  request.fetchLimit = limit;
  // An empty exclusion list adds no predicate, so every row is eligible up to `limit`.
  if (!excluded.empty()) request.predicates.push_back(Predicate::notIn("idempotencyId", excluded));
  return store()->getManagedObjects<DBRequestBuffer>(request);
}

Result<std::vector<std::pair<std::int64_t, std::int64_t>>> VxRequestStoreAndForwardBuffer::sizes() const {
  FetchRequest request;
  request.sortKeys = {"loggedAtTime"};
  return store()->lengths<DBRequestBuffer>(request, "request");
}

// The returned count comes from the save, so ids with no stored row add nothing to it.
Result<std::size_t> VxRequestStoreAndForwardBuffer::remove(
    const std::vector<std::string>& idempotencyIds) const {
  VxManagedObjectContext context(store());
  context.deleteObjects<DBRequestBuffer>({Predicate::in("idempotencyId", idempotencyIds)});
  auto saved = context.save();
  if (!saved) return saved.error();
  VxLog::log("Removed from core data count: " + std::to_string(saved.value().deleted));
  return saved.value().deleted;
}

Result<std::size_t> VxRequestStoreAndForwardBuffer::removeRows(
    const std::vector<std::int64_t>& rowIds) const {
  VxManagedObjectContext context(store());
  context.deleteObjects<DBRequestBuffer>(
      {Predicate::in("rowId", std::vector<StoreValue>(rowIds.begin(), rowIds.end()))});
  auto saved = context.save();
  if (!saved) return saved.error();
  return saved.value().deleted;
}

// Both outcomes are logged to appError, and removeRows' result is returned unchanged.
Result<std::size_t> VxRequestStoreAndForwardBuffer::discardRows(
    const std::vector<std::int64_t>& rowIds) const {
  auto removed = removeRows(rowIds);
  if (!removed) {
    VxLELogger::appError.log(
        "Could not delete " + std::to_string(rowIds.size()) + " stored requests that could not be decoded.",
        removed.error());
    return removed;
  }
  VxLELogger::appError.log("Deleted " + std::to_string(removed.value()) +
                           " stored requests that could not be decoded.");
  return removed;
}

Result<> VxRequestStoreAndForwardBuffer::checkpoint() const { return store()->checkpoint(); }

Result<std::size_t> VxRequestStoreAndForwardBuffer::count() const {
  return store()->count<DBRequestBuffer>();
}

}  // namespace pulsegram
