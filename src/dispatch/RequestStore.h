#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/JournalCursorRow.h"
#include "store/RequestRow.h"
#include "store/Store.h"

namespace pulsegram {

/// The durable half of the request queue: stores each queued request as one `RequestRow`
/// row, hands rows back oldest first (by `loggedAtTime`, then insertion order) and deletes them
/// by `idempotencyId`. Rows are opaque to it: the queue archives and decodes its records.
///
/// Processes that share a store each send the rows they own: a buffer stores its rows under its
/// owner and hands back and counts only those. A buffer without an owner works on the rows
/// stored without one.
/// Thread-safe; every operation is one store transaction at most. Failures come back as the
/// store's error; nothing throws.
class RequestStore {
 public:
  /// A buffer on `Store::shared()`, looked up at each operation.
  RequestStore() = default;
  /// A buffer on `store` (kept alive by the buffer; null: `Store::shared()`) whose rows belong to
  /// `owner`.
  explicit RequestStore(std::shared_ptr<Store> store, std::optional<std::string> owner = std::nullopt)
      : store_(std::move(store)), owner_(std::move(owner)) {}

  const std::optional<std::string>& owner() const { return owner_; }

  /// Stores one request (`row.rowId` is ignored). `apiRawValue` is the request's endpoint name,
  /// for the console line only.
  Result<> add(RequestRow row, std::string_view apiRawValue) const;

  /// Stores `rows` under this buffer's owner and, when given, replaces the cursor of
  /// `cursor.journal` with `cursor`, all in one transaction: either everything is stored or
  /// nothing is.
  Result<> addAll(std::vector<RequestRow> rows, std::optional<JournalCursorRow> cursor) const;

  /// The stored cursor of `journal`, if any.
  Result<std::optional<JournalCursorRow>> journalCursor(const std::string& journal = "") const;

  /// Deletes the cursors of the journals `isGone` names, in one transaction.
  Result<> forgetJournals(const std::function<bool(const std::string& journal)>& isGone) const;

  /// Makes this buffer's owner the owner of every row `previous` owned (none: rows stored
  /// without an owner). Yields how many rows it took.
  Result<std::size_t> takeOverRows(const std::optional<std::string>& previous) const;

  /// Up to `limit` stored rows (0: all), oldest first, leaving out those whose idempotencyId is
  /// in `excluded`.
  Result<std::vector<RequestRow>> queuedRequests(std::size_t limit = 0,
                                                 const std::vector<std::string>& excluded = {}) const;

  /// The rowId and archive size in bytes of every stored row, oldest first.
  Result<std::vector<std::pair<std::int64_t, std::int64_t>>> sizes() const;

  /// Deletes every stored row whose `idempotencyId` is in the list (duplicates included), in one
  /// statement. Yields how many rows went.
  Result<std::size_t> remove(const std::vector<std::string>& idempotencyIds) const;

  /// Deletes the rows with these `rowId`s (rows that failed to decode), with a remote line.
  /// Yields how many went.
  Result<std::size_t> discardRows(const std::vector<std::int64_t>& rowIds) const;

  /// Deletes the rows with these `rowId`s. Yields how many went.
  Result<std::size_t> removeRows(const std::vector<std::int64_t>& rowIds) const;

  /// Deletes every stored row, whoever owns it. Yields how many went.
  Result<std::size_t> removeEveryOwnersRows() const;

  /// Rewrites the store so that no deleted row can be read back from its files (see
  /// `Store::scrub`).
  Result<> scrub() const;

  /// Gives the space the store's write-ahead log took back, after a backlog has gone.
  Result<> checkpoint() const;

  /// How many rows this buffer's owner has stored.
  Result<std::size_t> count() const;

 private:
  std::shared_ptr<Store> store() const { return store_ ? store_ : Store::shared(); }

  std::shared_ptr<Store> store_;      // set at construction only; null: the shared store
  std::optional<std::string> owner_;  // set at construction only
};

}  // namespace pulsegram
