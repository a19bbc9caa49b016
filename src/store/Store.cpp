#include "store/Store.h"

#include <time.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/AppSupport.h"
#include "platform/NotificationCenter.h"
#include "store/EntityTraits.h"
#include "support/Logging.h"

namespace pulsegram {

using store_internal::Connection;
using store_internal::PendingChange;
using store_internal::StatementUse;
using store_internal::storeError;

struct Store::Impl {
  mutable std::mutex mutex;                // guards `connection` and every use of it
  std::unique_ptr<Connection> connection;  // null only when not even an in-memory database could be made
  std::filesystem::path file;              // empty in memory; fixed after opening
};

namespace {

constexpr int kBusyTimeoutMilliseconds = 5000;

platform::Error unavailableError() {
  return storeError(SQLITE_CANTOPEN, "The store is unavailable", "no database connection could be opened");
}

/// Steps a statement that yields no rows (transaction control, pragmas with no result).
StoreResult<> runCached(Connection& connection, const std::string& sql, std::string_view what) {
  auto statement = connection.prepare(sql);
  if (!statement) return statement.error();
  StatementUse use(*statement.value());
  int code = statement.value()->step();
  if (code != SQLITE_DONE && code != SQLITE_ROW) return connection.lastError(code, what);
  return {};
}

StoreResult<int> readUserVersion(Connection& connection) {
  auto statement = connection.prepare("PRAGMA user_version");
  if (!statement) return statement.error();
  StatementUse use(*statement.value());
  int code = statement.value()->step();
  if (code != SQLITE_ROW) return connection.lastError(code, "Could not read the store's schema version");
  return static_cast<int>(statement.value()->int64(0));
}

/// Applies every migration newer than the file's version, all in one transaction.
StoreResult<> migrate(Connection& connection, const std::vector<Migration>& migrations) {
  auto version = readUserVersion(connection);
  if (!version) return version.error();
  std::vector<const Migration*> pending;
  for (const auto& migration : migrations) {
    if (migration.version > version.value()) pending.push_back(&migration);
  }
  if (pending.empty()) return {};  // current, or written by a newer library: its tables still serve
  if (auto begun = connection.execute("BEGIN IMMEDIATE", "Could not start the schema migration"); !begun) {
    return begun.error();
  }
  for (const auto* migration : pending) {
    auto what = "Could not migrate the store to schema version " + std::to_string(migration->version);
    auto done = connection.execute(migration->sql, what);
    if (done) done = connection.execute("PRAGMA user_version = " + std::to_string(migration->version), what);
    if (!done) {
      connection.execute("ROLLBACK", "Could not roll back the schema migration");
      return done.error();
    }
  }
  if (auto committed = connection.execute("COMMIT", "Could not commit the schema migration"); !committed) {
    connection.execute("ROLLBACK", "Could not roll back the schema migration");
    return committed.error();
  }
  return {};
}

struct Attempt {
  std::unique_ptr<Connection> connection;
  platform::Error error;
  bool isCorrupt() const {
    int primary = static_cast<int>(error.code) & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
  }
};

Attempt attemptOpen(const std::string& location, const std::vector<Migration>& migrations) {
  sqlite3* handle = nullptr;
  // The store's own lock serializes every use of the connection, so SQLite's is not needed.
  int code = sqlite3_open_v2(location.c_str(), &handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto connection = std::make_unique<Connection>(handle);  // closes even a handle that failed to open
  // A file that fails to open is left as it was found, its WAL included: no checkpoint on close.
  auto fail = [&](platform::Error error) {
    if (handle) sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return Attempt{nullptr, std::move(error)};
  };
  if (code != SQLITE_OK) return fail(connection->lastError(code, "Could not open the store file"));
  sqlite3_extended_result_codes(handle, 1);
  if (sqlite3_db_readonly(handle, "main") == 1) {
    return fail(storeError(SQLITE_READONLY, "Could not open the store file", "the file is read-only"));
  }
  sqlite3_busy_timeout(handle, kBusyTimeoutMilliseconds);
  // These are the first reads of the file: a file that is not a database, or whose schema is
  // damaged, fails here with SQLITE_NOTADB or SQLITE_CORRUPT.
  for (const char* pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "SELECT count(*) FROM sqlite_schema"}) {
    if (auto done = connection->execute(pragma, "Could not prepare the store file"); !done) {
      return fail(done.error());
    }
  }
  if (auto migrated = migrate(*connection, migrations); !migrated) return fail(migrated.error());
  return {std::move(connection), {}};
}

std::string utcStamp() {
  auto seconds = std::chrono::system_clock::to_time_t(platform::now());
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

/// Moves `file` and its side files (-wal, -shm, -journal) to "<file>.corrupt-<UTC time>".
/// A side file that can't be moved is deleted: a stale WAL must never be replayed into the new
/// file. Returns the new name, or the error that kept the file where it is.
StoreResult<std::filesystem::path> moveAside(const std::filesystem::path& file) {
  std::error_code error;
  auto base = file.string() + ".corrupt-" + utcStamp();
  std::filesystem::path target = base;
  for (int suffix = 1; std::filesystem::exists(target, error); ++suffix) {
    target = base + "-" + std::to_string(suffix);
  }
  std::filesystem::rename(file, target, error);
  if (error) return storeError(SQLITE_IOERR, "Could not move the corrupt store file aside", error.message());
  for (const char* side : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path from = file.string() + side;
    if (!std::filesystem::exists(from, error)) continue;
    std::filesystem::rename(from, target.string() + side, error);
    if (error) std::filesystem::remove(from, error);
    if (error)
      return storeError(SQLITE_IOERR, "Could not move the corrupt store's journal aside", error.message());
  }
  return target;
}

std::vector<Migration> libraryMigrations() {
  return {
      {1,
       "CREATE TABLE DBRequestBuffer (rowid INTEGER PRIMARY KEY, idempotencyId TEXT, loggedAtTime INTEGER, "
       "request BLOB);"
       "CREATE INDEX DBRequestBuffer_loggedAtTime ON DBRequestBuffer (loggedAtTime, rowid);"
       "CREATE INDEX DBRequestBuffer_idempotencyId ON DBRequestBuffer (idempotencyId);"
       "CREATE TABLE DBAnalyticsClient (rowid INTEGER PRIMARY KEY, accessToken TEXT, appId TEXT, "
       "refreshToken TEXT, deviceAttributesSent TEXT);"
       "CREATE TABLE DBUser (rowid INTEGER PRIMARY KEY, loginMechanism TEXT, userId TEXT);"
       "CREATE TABLE DBSession (rowid INTEGER PRIMARY KEY, appId TEXT, endTime INTEGER, isPaused INTEGER, "
       "sessionId TEXT, startTime INTEGER, timeDuration REAL);"},
      {2, "CREATE TABLE DBJournalCursor (rowid INTEGER PRIMARY KEY, segment INTEGER, byteOffset INTEGER);"},
  };
}

struct SharedSlot {
  std::mutex mutex;  // guards `store`
  std::shared_ptr<Store> store;
};

SharedSlot& sharedSlot() {
  static auto* slot = new SharedSlot;
  return *slot;
}

void logRemotely(const std::vector<std::string>& lines) {
  for (const auto& line : lines) VxLELogger::appError.log(line);
}

}  // namespace

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() = default;

std::shared_ptr<Store> Store::shared() {
  std::vector<std::string> remoteLines;
  std::shared_ptr<Store> store;
  {
    std::lock_guard lock(sharedSlot().mutex);
    if (!sharedSlot().store)
      sharedSlot().store = openReportingLater(SQLiteFileURL(), migrations(), remoteLines);
    store = sharedSlot().store;
  }
  // Logged outside the lock: whatever the log service reads must not find it held.
  logRemotely(remoteLines);
  return store;
}

void Store::resetSharedForTesting() {
  std::shared_ptr<Store> previous;
  std::lock_guard lock(sharedSlot().mutex);
  previous = std::move(sharedSlot().store);
}

std::shared_ptr<Store> Store::open(const std::filesystem::path& file) { return open(file, migrations()); }

std::shared_ptr<Store> Store::open(const std::filesystem::path& file, std::vector<Migration> migrations) {
  std::vector<std::string> remoteLines;
  auto store = openReportingLater(file, migrations, remoteLines);
  logRemotely(remoteLines);
  return store;
}

std::shared_ptr<Store> Store::openReportingLater(const std::filesystem::path& file,
                                                 const std::vector<Migration>& migrations,
                                                 std::vector<std::string>& remoteLines) {
  auto impl = std::make_unique<Impl>();
  std::error_code directoryError;
  std::filesystem::create_directories(file.parent_path(), directoryError);
  Attempt attempt;
  if (directoryError) {
    attempt.error =
        storeError(SQLITE_CANTOPEN, "Could not create the store directory", directoryError.message());
  } else {
    attempt = attemptOpen(file.string(), migrations);
    if (!attempt.connection && attempt.isCorrupt()) {
      auto moved = moveAside(file);
      if (moved) {
        remoteLines.push_back("The local store file " + file.string() + " was unreadable (" +
                              attempt.error.localizedDescription + "); it was moved to " +
                              moved.value().string() + " and a new, empty store was created.");
        attempt = attemptOpen(file.string(), migrations);
      } else {
        attempt.error = moved.error();
      }
    }
  }
  if (attempt.connection) {
    impl->file = file;
  } else {
    remoteLines.push_back("The local store could not be opened at " + file.string() + " (" +
                          attempt.error.localizedDescription +
                          "); queued requests and records are kept in memory only and will be lost when the "
                          "process ends.");
    attempt = attemptOpen(":memory:", migrations);
  }
  impl->connection = std::move(attempt.connection);
  return std::shared_ptr<Store>(new Store(std::move(impl)));
}

std::filesystem::path Store::SQLiteFileURL() {
  return platform::applicationSupportDirectory() / "SQLite" / "Pulsegram-SQLite.sqlite";
}

const std::vector<Migration>& Store::migrations() {
  static const auto* list = new std::vector<Migration>(libraryMigrations());
  return *list;
}

bool Store::isPersistent() const { return !impl_->file.empty(); }

const std::filesystem::path& Store::fileURL() const { return impl_->file; }

StoreResult<int> Store::schemaVersion() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->connection) return unavailableError();
  return readUserVersion(*impl_->connection);
}

namespace {

/// "SELECT rowid, <what> FROM <entity> WHERE ... ORDER BY ... LIMIT ?" for `request`.
template <class E>
StoreResult<std::string> selectSql(const FetchRequest& request, const std::string& what) {
  auto where = store_internal::whereClause<E>(request.predicates);
  if (!where) return where.error();
  const char* direction = request.isAscending ? " ASC" : " DESC";
  std::string order;
  for (const auto& key : request.sortKeys) {
    auto column = store_internal::columnFor<E>(key);
    if (!column) {
      return storeError(SQLITE_ERROR, "Invalid store request",
                        "entity " + std::string(E::entityName()) + " has no attribute " + key);
    }
    order.append(*column).append(direction).append(", ");
  }
  // Insertion order settles ties, so equal sort keys keep a stable, meaningful order.
  order.append("rowid").append(direction);
  return "SELECT rowid, " + what + " FROM " + std::string(E::entityName()) + where.value() + " ORDER BY " +
         order + " LIMIT ?";
}

}  // namespace

template <class E>
StoreResult<std::vector<std::pair<std::int64_t, std::int64_t>>> Store::lengths(const FetchRequest& request,
                                                                               std::string_view attribute) const {
  auto column = store_internal::columnFor<E>(attribute);
  if (!column) {
    return storeError(SQLITE_ERROR, "Invalid store request",
                      "entity " + std::string(E::entityName()) + " has no attribute " + std::string(attribute));
  }
  auto sql = selectSql<E>(request, "length(" + *column + ")");
  if (!sql) return sql.error();
  std::lock_guard lock(impl_->mutex);
  if (!impl_->connection) return unavailableError();
  auto& connection = *impl_->connection;
  auto prepared = connection.prepare(sql.value());
  if (!prepared) return prepared.error();
  auto& statement = *prepared.value();
  StatementUse use(statement);
  int next = store_internal::bindPredicates(statement, request.predicates, 1);
  statement.bind(next,
                 request.fetchLimit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(request.fetchLimit));
  std::vector<std::pair<std::int64_t, std::int64_t>> lengths;
  int code;
  while ((code = statement.step()) == SQLITE_ROW) lengths.emplace_back(statement.int64(0), statement.int64(1));
  if (code != SQLITE_DONE) {
    return connection.lastError(code, "Could not measure " + std::string(E::entityName()) + " objects");
  }
  return lengths;
}

template <class E>
StoreResult<std::vector<E>> Store::getManagedObjects(const FetchRequest& request) const {
  auto selected = selectSql<E>(request, store_internal::columnList<E>());
  if (!selected) return selected.error();
  const auto& sql = selected.value();

  std::lock_guard lock(impl_->mutex);
  if (!impl_->connection) return unavailableError();
  auto& connection = *impl_->connection;
  auto prepared = connection.prepare(sql);
  if (!prepared) return prepared.error();
  auto& statement = *prepared.value();
  StatementUse use(statement);
  int next = store_internal::bindPredicates(statement, request.predicates, 1);
  statement.bind(next,
                 request.fetchLimit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(request.fetchLimit));
  std::vector<E> objects;
  int code;
  while ((code = statement.step()) == SQLITE_ROW)
    objects.push_back(store_internal::EntityTraits<E>::read(statement));
  if (code != SQLITE_DONE) {
    return connection.lastError(code, "Could not fetch " + std::string(E::entityName()) + " objects");
  }
  return objects;
}

template <class E>
StoreResult<std::size_t> Store::count(const std::vector<Predicate>& predicates) const {
  auto where = store_internal::whereClause<E>(predicates);
  if (!where) return where.error();
  auto sql = "SELECT count(*) FROM " + std::string(E::entityName()) + where.value();
  std::lock_guard lock(impl_->mutex);
  if (!impl_->connection) return unavailableError();
  auto prepared = impl_->connection->prepare(sql);
  if (!prepared) return prepared.error();
  auto& statement = *prepared.value();
  StatementUse use(statement);
  store_internal::bindPredicates(statement, predicates, 1);
  int code = statement.step();
  if (code != SQLITE_ROW) {
    return impl_->connection->lastError(code, "Could not count " + std::string(E::entityName()) + " objects");
  }
  return static_cast<std::size_t>(statement.int64(0));
}

StoreResult<> Store::checkpoint() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->connection) return unavailableError();
  if (!isPersistent()) return {};
  return impl_->connection->execute("PRAGMA wal_checkpoint(PASSIVE)", "Could not checkpoint the store");
}

StoreResult<> Store::executeForTesting(const std::string& sql) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->connection) return unavailableError();
  return impl_->connection->execute(sql, "Could not run the test statement");
}

StoreResult<SaveSummary> Store::apply(std::vector<PendingChange>& changes) {
  SaveSummary summary;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->connection) return unavailableError();
    auto& connection = *impl_->connection;
    auto rollBack = [&] {
      if (!sqlite3_get_autocommit(connection.handle()))
        runCached(connection, "ROLLBACK", "Could not roll back");
    };
    // IMMEDIATE takes the write lock up front, so another process's writer makes this wait
    // (busy time-out) instead of failing half-way.
    if (auto begun = runCached(connection, "BEGIN IMMEDIATE", "Could not start saving"); !begun)
      return begun.error();
    for (auto& change : changes) {
      auto changed = change.apply(connection);
      if (!changed) {
        rollBack();
        return changed.error();
      }
      if (changed.value() == 0) continue;
      switch (change.kind) {
        case PendingChange::Kind::insert: summary.inserted += changed.value(); break;
        case PendingChange::Kind::update: summary.updated += changed.value(); break;
        case PendingChange::Kind::remove: summary.deleted += changed.value(); break;
      }
      auto& names = summary.changedEntities;
      if (std::find(names.begin(), names.end(), change.entity) == names.end()) names.push_back(change.entity);
    }
    if (auto committed = runCached(connection, "COMMIT", "Could not save"); !committed) {
      rollBack();
      return committed.error();
    }
  }
  if (!summary.changedEntities.empty()) {
    platform::NotificationCenter::defaultCenter().post(didSaveNotification, this,
                                                       {{"changedEntities", summary.changedEntities}});
  }
  return summary;
}

#define PULSEGRAM_STORE_ENTITY(E)                                                              \
  template StoreResult<std::vector<E>> Store::getManagedObjects<E>(const FetchRequest&) const; \
  template StoreResult<std::size_t> Store::count<E>(const std::vector<Predicate>&) const;       \
  template StoreResult<std::vector<std::pair<std::int64_t, std::int64_t>>> Store::lengths<E>( \
      const FetchRequest&, std::string_view) const;
PULSEGRAM_STORE_ENTITY(DBRequestBuffer)
PULSEGRAM_STORE_ENTITY(DBAnalyticsClient)
PULSEGRAM_STORE_ENTITY(DBUser)
PULSEGRAM_STORE_ENTITY(DBSession)
PULSEGRAM_STORE_ENTITY(DBJournalCursor)
#undef PULSEGRAM_STORE_ENTITY

}  // namespace pulsegram
