#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/Clock.h"
#include "platform/Result.h"

namespace pulsegram {

namespace store_internal {
struct PendingChange;
}

/// A value to compare a stored attribute with. Dates compare at microsecond precision.
using StoreValue = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, platform::TimePoint>;

/// A condition on one attribute of an entity (or on "rowId", the insertion order).
struct Predicate {
  enum class Kind { equals, in, notIn };
  Kind kind = Kind::equals;
  std::string key;
  std::vector<StoreValue> values;  // one for `equals` (null matches absent values); any number otherwise

  static Predicate equals(std::string key, StoreValue value) {
    return {Kind::equals, std::move(key), {std::move(value)}};
  }
  static Predicate in(std::string key, std::vector<StoreValue> values) {
    return {Kind::in, std::move(key), std::move(values)};
  }
  static Predicate in(std::string key, const std::vector<std::string>& values) {
    return {Kind::in, std::move(key), std::vector<StoreValue>(values.begin(), values.end())};
  }
  static Predicate notIn(std::string key, const std::vector<std::string>& values) {
    return {Kind::notIn, std::move(key), std::vector<StoreValue>(values.begin(), values.end())};
  }
};

/// What to fetch: every object matching all predicates, ordered by the sort keys (all ascending
/// or all descending; ties always fall back to insertion order in the same direction).
struct FetchRequest {
  std::vector<Predicate> predicates;
  std::vector<std::string> sortKeys;
  bool isAscending = true;
  std::size_t fetchLimit = 0;  // 0: no limit
};

/// A forward schema step: `sql` takes a store from `version - 1` to `version`.
struct Migration {
  int version;
  std::string sql;
};

/// What a successful save changed.
struct SaveSummary {
  std::size_t inserted = 0;
  std::size_t updated = 0;
  std::size_t deleted = 0;
  std::vector<std::string> changedEntities;  // names of entities with at least one changed row
};

/// The library's object store: one SQLite file (WAL journal) holding one table per entity, read
/// with typed fetches and written through `UnitOfWork`. Every operation is
/// thread-safe (one connection, serialized by the store's lock) and never throws; failures come
/// back as `Result` errors. A store whose file can't be used keeps working in memory.
///
/// When any operation finds the file damaged (SQLITE_CORRUPT, SQLITE_NOTADB), the store moves it
/// aside, makes a fresh file holding the rows that could still be read, says so remotely and runs
/// the operation once more there. The files are readable by their owner only.
///
/// After each save that changed rows, `didSaveNotification` is posted on the default
/// notification centre, on the saving thread, with the store as sender and user info
/// {"changedEntities": [entity names]}.
class Store {
 public:
  // A notification name observers may already listen for: it keeps its released spelling.
  static constexpr const char* didSaveNotification = "VxManagedObjectContextDidSaveNotification";

  /// The process's store, opened on first use at `SQLiteFileURL()` as it stands then. Never null.
  static std::shared_ptr<Store> shared();
  /// Lets go of the process's store: its file is closed once nothing else holds it, and the next
  /// `shared()` opens it afresh. For the library's shutdown and for tests.
  static void closeShared();

  /// Opens (creating the directory and the file as needed) a store at `file` with the library's
  /// schema. A corrupt file is moved aside as "<file>.corrupt-<UTC time>" and replaced by a fresh
  /// one holding the rows that could still be read from it; when no usable file can be had, the
  /// store lives in memory (see `isPersistent`) and a remote log line says why. Never null.
  static std::shared_ptr<Store> open(const std::filesystem::path& file);
  /// The same, with another list of migrations (tests of the migration steps).
  static std::shared_ptr<Store> open(const std::filesystem::path& file, std::vector<Migration> migrations);

  /// "<application-support directory>/SQLite/Pulsegram-SQLite.sqlite".
  static std::filesystem::path SQLiteFileURL();
  /// The library's schema steps, in order; the last one's version is the current schema version.
  static const std::vector<Migration>& migrations();

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// Whether the store writes to a file (false: in memory, lost when the process ends). A store
  /// whose damaged file can't be replaced turns to memory while in use.
  bool isPersistent() const;
  /// The file in use; empty when in memory.
  const std::filesystem::path& fileURL() const;
  /// The schema version of the open store (PRAGMA user_version).
  Result<int> schemaVersion() const;

  /// The objects of entity `E` (RequestRow, ClientRow, UserRow, SessionRow) that the
  /// request selects. An unknown key in a predicate or sort key is an error.
  template <class E>
  Result<std::vector<E>> getManagedObjects(const FetchRequest& request = {}) const;
  /// How many objects of `E` match every predicate.
  template <class E>
  Result<std::size_t> count(const std::vector<Predicate>& predicates = {}) const;
  /// The rowId and the stored size in bytes of `attribute` of each object the request selects,
  /// in its order, without reading the values themselves.
  template <class E>
  Result<std::vector<std::pair<std::int64_t, std::int64_t>>> lengths(const FetchRequest& request,
                                                                     std::string_view attribute) const;

  /// Copies the WAL back into the file without waiting for anyone, so that the next write starts
  /// the WAL over (cut back to 1 MiB). The request queue calls it after a drain. Fails with the
  /// store's error (e.g. SQLITE_FULL, SQLITE_IOERR) when the copy can't be written.
  Result<> checkpoint();

  /// Makes what was deleted unreadable from the files: the file is rewritten without the pages
  /// rows were deleted from (VACUUM), its WAL emptied (a checkpoint that truncates it, waiting
  /// for other processes' readers as long as the busy time-out allows), and the copies of damaged
  /// files moved aside are deleted.
  Result<> scrub();

  /// Runs raw SQL on the connection, to inject faults in tests (e.g. a full disk). Tests only.
  Result<> executeForTesting(const std::string& sql);

 private:
  friend class UnitOfWork;
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  static std::shared_ptr<Store> openReportingLater(const std::filesystem::path& file,
                                                   const std::vector<Migration>& migrations,
                                                   std::vector<std::string>& remoteLines);

  /// Applies `changes` in one transaction; posts the did-save notification when rows changed.
  Result<SaveSummary> apply(std::vector<store_internal::PendingChange>& changes);

  std::unique_ptr<Impl> impl_;
};

}  // namespace pulsegram
