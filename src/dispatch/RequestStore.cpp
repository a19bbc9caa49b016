/*
 * Maps the request queue's storage onto the store. Each method runs at most one unit of work or
 * one fetch, and a failed save comes back as the returned error. Writes stamp rows with this
 * buffer's owner, and reads and counts filter on it. Sizes, deletion by idempotencyId or rowId,
 * and the purge act on every owner's rows. A journal's cursor is replaced in the same transaction
 * that stores that journal's rows, so the two advance together.
 */
#include "dispatch/RequestStore.h"

#include "store/UnitOfWork.h"
#include "support/Logging.h"

namespace pulsegram {
namespace {

// A missing owner matches rows whose owner column is null, so an unowned buffer sees exactly the
// rows stored without an owner and never another process's.
Predicate ownedBy(const std::optional<std::string>& owner) {
  return owner ? Predicate::equals("owner", *owner) : Predicate::equals("owner", nullptr);
}

}  // namespace

Result<> RequestStore::add(RequestRow row, std::string_view apiRawValue) const {
  ConsoleLog::log("Saving to core data:" + std::string(apiRawValue));
  UnitOfWork context(store());
  // Whatever owner the caller set is overwritten, so the row always lands under this buffer's
  // owner.
  row.owner = owner_;
  context.insert(std::move(row));
  auto saved = context.save();
  if (!saved) return saved.error();
  return {};
}

Result<> RequestStore::addAll(std::vector<RequestRow> rows, std::optional<JournalCursorRow> cursor) const {
  UnitOfWork context(store());
  for (auto& row : rows) {
    row.owner = owner_;
    context.insert(std::move(row));
  }
  // Deleting the journal's old cursor before inserting the new one keeps one cursor per journal;
  // since both share the unit with the rows, a failed save stores neither rows nor cursor.
  if (cursor) {
    context.deleteObjects<JournalCursorRow>({Predicate::equals("journal", cursor->journal)});
    context.insert(*cursor);
  }
  auto saved = context.save();
  if (!saved) return saved.error();
  return {};
}

Result<std::optional<JournalCursorRow>> RequestStore::journalCursor(const std::string& journal) const {
  FetchRequest request;
  request.predicates = {Predicate::equals("journal", journal)};
  auto cursors = store()->getManagedObjects<JournalCursorRow>(request);
  if (!cursors) return cursors.error();
  if (cursors.value().empty()) return std::optional<JournalCursorRow>{};
  // If several cursors match one journal, the last one fetched is returned.
  return std::optional<JournalCursorRow>{cursors.value().back()};
}

Result<std::vector<RequestRow>> RequestStore::queuedRequests(std::size_t limit,
                                                             const std::vector<std::string>& excluded) const {
  ConsoleLog::log("Loading requests from core data.");
  FetchRequest request;
  request.sortKeys = {"loggedAtTime"};
  request.fetchLimit = limit;
  request.predicates.push_back(ownedBy(owner_));
  // The exclusion predicate is added only when there is something to exclude.
  if (!excluded.empty()) request.predicates.push_back(Predicate::notIn("idempotencyId", excluded));
  return store()->getManagedObjects<RequestRow>(request);
}

Result<std::vector<std::pair<std::int64_t, std::int64_t>>> RequestStore::sizes() const {
  FetchRequest request;
  request.sortKeys = {"loggedAtTime"};
  // No owner predicate here, so the sizes cover every owner's rows in the store.
  return store()->lengths<RequestRow>(request, "request");
}

Result<std::size_t> RequestStore::remove(const std::vector<std::string>& idempotencyIds) const {
  UnitOfWork context(store());
  // Matches on idempotencyId alone, whichever owner holds the row.
  context.deleteObjects<RequestRow>({Predicate::in("idempotencyId", idempotencyIds)});
  auto saved = context.save();
  if (!saved) return saved.error();
  ConsoleLog::log("Removed from core data count: " + std::to_string(saved.value().deleted));
  return saved.value().deleted;
}

Result<std::size_t> RequestStore::removeRows(const std::vector<std::int64_t>& rowIds) const {
  UnitOfWork context(store());
  context.deleteObjects<RequestRow>(
      {Predicate::in("rowId", std::vector<StoreValue>(rowIds.begin(), rowIds.end()))});
  auto saved = context.save();
  if (!saved) return saved.error();
  return saved.value().deleted;
}

Result<std::size_t> RequestStore::discardRows(const std::vector<std::int64_t>& rowIds) const {
  auto removed = removeRows(rowIds);
  // The remote line is written whether or not the delete succeeded, and the result goes back
  // unchanged.
  if (!removed) {
    RemoteLogger::appError.log(
        "Could not delete " + std::to_string(rowIds.size()) + " stored requests that could not be decoded.",
        removed.error());
    return removed;
  }
  RemoteLogger::appError.log("Deleted " + std::to_string(removed.value()) +
                             " stored requests that could not be decoded.");
  return removed;
}

Result<std::size_t> RequestStore::removeEveryOwnersRows() const {
  UnitOfWork context(store());
  context.purge<RequestRow>();
  auto saved = context.save();
  if (!saved) return saved.error();
  return saved.value().deleted;
}

Result<> RequestStore::scrub() const { return store()->scrub(); }

Result<> RequestStore::checkpoint() const { return store()->checkpoint(); }

Result<std::size_t> RequestStore::count() const { return store()->count<RequestRow>({ownedBy(owner_)}); }

Result<> RequestStore::forgetJournals(const std::function<bool(const std::string& journal)>& isGone) const {
  // Cursors are read before the unit of work starts; each gone journal's cursor is then deleted by
  // its rowId, and all deletions are saved together.
  auto cursors = store()->getManagedObjects<JournalCursorRow>();
  if (!cursors) return cursors.error();
  UnitOfWork context(store());
  for (const auto& cursor : cursors.value()) {
    if (isGone(cursor.journal))
      context.deleteObjects<JournalCursorRow>({Predicate::equals("rowId", cursor.rowId)});
  }
  auto saved = context.save();
  if (!saved) return saved.error();
  return {};
}

Result<std::size_t> RequestStore::takeOverRows(const std::optional<std::string>& previous) const {
  UnitOfWork context(store());
  // For example, with previous unset and this buffer owned by a journal id, every row with a null
  // owner is reassigned to that id; the save reports how many rows were updated.
  context.setAttribute<RequestRow>({ownedBy(previous)}, "owner",
                                   owner_ ? StoreValue{*owner_} : StoreValue{nullptr});
  auto saved = context.save();
  if (!saved) return saved.error();
  return saved.value().updated;
}

}  // namespace pulsegram
