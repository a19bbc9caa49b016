#include "store/Store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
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
  std::filesystem::path file;              // where the store's file lives; fixed after opening
  std::atomic<bool> persistent = false;    // false from the moment the store runs in memory
  std::vector<Migration> migrations;       // fixed after opening

  /// Runs `body` on the connection under the lock. When it meets a damaged file, the file is
  /// replaced by a fresh one holding what could still be read, and `body` runs once more there.
  template <class T>
  Result<T> run(const std::function<Result<T>(Connection&)>& body);
  /// Moves the damaged file aside and continues on a fresh file (or in memory) holding the rows
  /// that could still be read from it. Under the lock; `connection` may already be closed.
  void recoverLocked(const platform::Error& damage, std::vector<std::string>& remoteLines);
};

namespace {

constexpr int kBusyTimeoutMilliseconds = 5000;
// Once a checkpoint has copied the WAL back, the next write starts it over and cuts it back to
// this size. The size stays allocated, so deletes still have room when the disk is full.
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit = 1048576";
// Checkpoint after 1 MiB of 4 KiB pages rather than SQLite's 4 MiB, so the WAL stays near the limit.
constexpr const char* kAutoCheckpoint = "PRAGMA wal_autocheckpoint = 256";
// The file grows in steps of this size, claimed before a save that needs them commits.
constexpr int kGrowthChunk = 64 * 1024;
// How many lookups salvaging one table may make: a badly broken file must not keep the store's
// lock for long.
constexpr std::size_t kSalvageProbeLimit = 1'000'000;

platform::Error unavailableError() {
  return storeError(SQLITE_CANTOPEN, "The store is unavailable", "no database connection could be opened");
}

/// Steps a statement that yields no rows (transaction control, pragmas with no result).
Result<> runCached(Connection& connection, const std::string& sql, std::string_view what) {
  auto statement = connection.prepare(sql);
  if (!statement) return statement.error();
  StatementUse use(*statement.value());
  int code = statement.value()->step();
  if (code != SQLITE_DONE && code != SQLITE_ROW) return connection.lastError(code, what);
  return {};
}

/// Ends a failed transaction. SQLite may have ended it already (it does on a full disk and on some
/// I/O errors). In WAL mode a rollback only drops what the connection holds in memory, so the
/// error that made it necessary is the one worth returning: a failing rollback is ignored.
void rollBack(Connection& connection) {
  if (!sqlite3_get_autocommit(connection.handle()))
    (void)runCached(connection, "ROLLBACK", "Could not roll back");
}

Result<int> readUserVersion(Connection& connection) {
  auto statement = connection.prepare("PRAGMA user_version");
  if (!statement) return statement.error();
  StatementUse use(*statement.value());
  int code = statement.value()->step();
  if (code != SQLITE_ROW) return connection.lastError(code, "Could not read the store's schema version");
  return static_cast<int>(statement.value()->int64(0));
}

/// Applies every migration newer than the file's version, all in one transaction.
Result<> migrate(Connection& connection, const std::vector<Migration>& migrations) {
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
      rollBack(connection);
      return done.error();
    }
  }
  if (auto committed = connection.execute("COMMIT", "Could not commit the schema migration"); !committed) {
    rollBack(connection);
    return committed.error();
  }
  return {};
}

/// Whether `error` says the file is damaged (extended codes are on: the primary code is the low byte).
bool isDamage(const platform::Error& error) {
  int primary = static_cast<int>(error.code) & 0xff;
  return error.domain == store_internal::kStoreErrorDomain &&
         (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT);
}

struct Attempt {
  std::unique_ptr<Connection> connection;
  platform::Error error;
  bool isCorrupt() const { return isDamage(error); }
};

/// Clears the group and other bits of `path` when it exists: stores made by older versions were
/// readable by everyone, and they hold user ids and request bodies.
void restrictToOwner(const std::filesystem::path& path, mode_t ownerBits) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return;  // absent: nothing to restrict
  if ((status.st_mode & 077) == 0) return;
  // A file we may not change (someone else's) is still used as it is: SQLite says whether it can be.
  (void)::chmod(path.c_str(), status.st_mode & ownerBits);
}

/// The store's directory, owner-only (its parents as the host's umask makes them).
Result<> makePrivateDirectory(const std::filesystem::path& directory) {
  std::error_code error;
  if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path(), error);
  if (!error && ::mkdir(directory.c_str(), S_IRWXU) != 0 && errno != EEXIST)
    error = std::error_code(errno, std::generic_category());
  if (!error && !std::filesystem::is_directory(directory, error) && !error)
    error = std::make_error_code(std::errc::not_a_directory);
  if (error) return storeError(SQLITE_CANTOPEN, "Could not create the store directory", error.message());
  restrictToOwner(directory, S_IRWXU);
  return {};
}

/// Creates `file` owner-only before SQLite opens it (SQLite gives its -wal and -shm the file's
/// permissions), and restricts the files of an existing store.
void prepareFile(const std::filesystem::path& file) {
  int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  // Nothing was written, so closing can't lose anything. Any failure to create (the file exists,
  // the directory is read-only) is left to SQLite's own open to report.
  if (descriptor >= 0) (void)::close(descriptor);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    restrictToOwner(file.string() + suffix, S_IRUSR | S_IWUSR);
}

constexpr const char* kInMemory = ":memory:";

Attempt attemptOpen(const std::string& location, const std::vector<Migration>& migrations) {
  if (location != kInMemory) prepareFile(location);
  sqlite3* handle = nullptr;
  // The store's own lock serializes every use of the connection, so SQLite's is not needed.
  int code = sqlite3_open_v2(location.c_str(), &handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto connection = std::make_unique<Connection>(handle);  // closes even a handle that failed to open
  // A file that fails to open is left as it was found, its WAL included: no checkpoint on close.
  auto fail = [&](platform::Error error) {
    // Only fails for an unknown option.
    if (handle) (void)sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return Attempt{nullptr, std::move(error)};
  };
  if (code != SQLITE_OK) return fail(connection->lastError(code, "Could not open the store file"));
  sqlite3_extended_result_codes(handle, 1);  // only fails for a null handle, excluded above
  if (sqlite3_db_readonly(handle, "main") == 1) {
    return fail(storeError(SQLITE_READONLY, "Could not open the store file", "the file is read-only"));
  }
  sqlite3_busy_timeout(handle, kBusyTimeoutMilliseconds);  // can't fail on an open handle
  // These are the first reads of the file: a file that is not a database, or whose schema is
  // damaged, fails here with SQLITE_NOTADB or SQLITE_CORRUPT.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", kJournalSizeLimit,
                             kAutoCheckpoint, "SELECT count(*) FROM sqlite_schema"}) {
    if (auto done = connection->execute(pragma, "Could not prepare the store file"); !done) {
      return fail(done.error());
    }
  }
  if (location != kInMemory) {
    int chunk = kGrowthChunk;
    // Only fails for a file system that can't preallocate; the file then grows page by page.
    (void)sqlite3_file_control(handle, "main", SQLITE_FCNTL_CHUNK_SIZE, &chunk);
  }
  if (auto migrated = migrate(*connection, migrations); !migrated) return fail(migrated.error());
  return {std::move(connection), {}};
}

std::string utcStamp() {
  auto seconds = std::chrono::system_clock::to_time_t(platform::now());
  std::tm parts{};
  // Fails only for a time beyond the year 2^31; the zeroed fields then still make a usable name.
  (void)gmtime_r(&seconds, &parts);
  char text[32];
  // 16 characters: always fits, so the count of characters written needs no check.
  (void)std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

/// Moves `file` and its side files (-wal, -shm, -journal) to "<file>.corrupt-<UTC time>".
/// A side file that can't be moved is deleted: a stale WAL must never be replayed into the new
/// file. Returns the new name, or the error that kept the file where it is.
Result<std::filesystem::path> moveAside(const std::filesystem::path& file) {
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

struct ValueFree {
  void operator()(sqlite3_value* value) const { sqlite3_value_free(value); }
};
using SalvagedValue = std::unique_ptr<sqlite3_value, ValueFree>;

/// The rows of one table read back from a damaged file: "rowid" and the entity's columns.
struct SalvagedTable {
  std::string entity;
  std::string columns;
  std::size_t columnCount = 0;
  std::vector<std::vector<SalvagedValue>> rows;
};

/// Reads every row of `E` that can still be read from `source`, in rowid order. A damaged page
/// fails every lookup that lands on it, so on a failure the walk looks further ahead (doubling
/// the distance), then narrows back to the first rowid after which lookups work again.
template <class E>
SalvagedTable salvage(Connection& source) {
  SalvagedTable table{std::string(E::entityName()),
                      "rowid, " + store_internal::columnList<E>(),
                      store_internal::EntityTraits<E>::columns.size() + 1,
                      {}};
  auto prepared = source.prepare("SELECT " + table.columns + " FROM " + table.entity +
                                 " WHERE rowid > ? ORDER BY rowid LIMIT 1");
  if (!prepared) return table;  // the schema itself is unreadable
  auto& statement = *prepared.value();
  enum class Probe { row, end, damaged };
  std::size_t probes = 0;
  // The first row after `after`; kept when `keep`.
  auto probe = [&](std::int64_t after, bool keep) {
    ++probes;
    StatementUse use(statement);
    statement.bind(1, after);
    int code = statement.step();
    if (code == SQLITE_DONE) return Probe::end;
    // A damaged page may also yield rows out of order; the walk must only move forward.
    if (code != SQLITE_ROW || statement.int64(0) <= after) return Probe::damaged;
    if (!keep) return Probe::row;
    std::vector<SalvagedValue> row;
    for (int column = 0; column < static_cast<int>(table.columnCount); ++column) {
      SalvagedValue value(sqlite3_value_dup(sqlite3_column_value(statement.get(), column)));
      if (!value) return Probe::damaged;  // out of memory: this row is lost like a damaged one
      row.push_back(std::move(value));
    }
    table.rows.push_back(std::move(row));
    return Probe::row;
  };
  constexpr auto kLast = std::numeric_limits<std::int64_t>::max();
  std::int64_t last = 0;  // the store assigns positive rowids
  while (probes < kSalvageProbeLimit) {
    auto found = probe(last, true);
    if (found == Probe::end) break;
    if (found == Probe::row) {
      last = sqlite3_value_int64(table.rows.back()[0].get());
      continue;
    }
    // Lookups after `bad` fail and lookups after `good` work: find the smallest such `good`.
    std::int64_t bad = last;
    std::int64_t good = 0;
    bool skipped = false;
    for (std::int64_t distance = 1; probes < kSalvageProbeLimit; distance *= 2) {
      if (last > kLast - distance) break;
      std::int64_t ahead = last + distance;
      if (probe(ahead, false) != Probe::damaged) {
        good = ahead;
        skipped = true;
        break;
      }
      bad = ahead;
      if (distance > kLast / 2) break;
    }
    if (!skipped) break;  // nothing after `last` can be reached
    while (good - bad > 1 && probes < kSalvageProbeLimit) {
      std::int64_t middle = bad + (good - bad) / 2;
      (probe(middle, false) == Probe::damaged ? bad : good) = middle;
    }
    last = good;
  }
  return table;
}

/// Every table's readable rows in the store file at `file`, left as it is.
std::vector<SalvagedTable> salvageFile(const std::filesystem::path& file) {
  sqlite3* handle = nullptr;
  int code = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection source(handle);
  if (code != SQLITE_OK) return {};
  // The damaged copy is kept as found: no checkpoint of its WAL into it, no writes. (db_config
  // only fails for an unknown option; extended_result_codes can't fail on an open handle.)
  (void)sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_extended_result_codes(handle, 1);
  if (!source.execute("PRAGMA query_only = 1", "Could not open the damaged store read-only")) return {};
  std::vector<SalvagedTable> tables;
  tables.push_back(salvage<DBRequestBuffer>(source));
  tables.push_back(salvage<DBAnalyticsClient>(source));
  tables.push_back(salvage<DBUser>(source));
  tables.push_back(salvage<DBSession>(source));
  tables.push_back(salvage<DBJournalCursor>(source));
  return tables;
}

/// Inserts the salvaged rows, rowids included (they keep the requests' order), in one transaction.
Result<> restoreRows(Connection& connection, const std::vector<SalvagedTable>& tables) {
  if (auto begun = connection.execute("BEGIN IMMEDIATE", "Could not restore the salvaged rows"); !begun)
    return begun.error();
  for (const auto& table : tables) {
    std::string parameters;
    for (std::size_t i = 0; i < table.columnCount; ++i) parameters += i == 0 ? "?" : ", ?";
    auto prepared = connection.prepare("INSERT INTO " + table.entity + " (" + table.columns + ") VALUES (" +
                                       parameters + ")");
    auto failed = [&](platform::Error error) -> Result<> {
      rollBack(connection);
      return error;
    };
    if (!prepared) return failed(prepared.error());
    auto& statement = *prepared.value();
    for (const auto& row : table.rows) {
      StatementUse use(statement);
      for (std::size_t column = 0; column < row.size(); ++column)
        statement.bindValue(static_cast<int>(column) + 1, row[column].get());
      if (int code = statement.step(); code != SQLITE_DONE)
        return failed(connection.lastError(code, "Could not restore a salvaged " + table.entity + " row"));
    }
  }
  if (auto committed = connection.execute("COMMIT", "Could not restore the salvaged rows"); !committed) {
    rollBack(connection);
    return committed.error();
  }
  return {};
}

std::string describeSalvage(const std::vector<SalvagedTable>& tables) {
  std::string counts;
  for (const auto& table : tables)
    counts.append(counts.empty() ? "" : ", ").append(table.entity + " " + std::to_string(table.rows.size()));
  return counts.empty() ? "none (the file could not be read at all)" : counts;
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

void Store::Impl::recoverLocked(const platform::Error& damage, std::vector<std::string>& remoteLines) {
  if (connection) {
    // The damaged file is moved aside as it stands: no checkpoint of its WAL into it on close.
    // Only fails for an unknown option.
    (void)sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    connection.reset();
  }
  auto moved = moveAside(file);
  // A file that can't be moved is read where it lies, and the store goes on in memory.
  auto tables = salvageFile(moved ? moved.value() : file);
  Attempt fresh;
  if (moved) {
    fresh = attemptOpen(file.string(), migrations);
  } else {
    fresh.error = moved.error();
  }
  std::string line;
  if (fresh.connection) {
    line = "The local store file " + file.string() + " was unreadable (" + damage.localizedDescription +
           "); it was moved to " + moved.value().string() + " and a new store was made";
  } else {
    line = "The local store could not be opened at " + file.string() + " (" + damage.localizedDescription +
           (moved ? "; it was moved to " + moved.value().string() + " but no new file could be made: "
                  : "; it could not be moved aside: ") +
           fresh.error.localizedDescription +
           "); queued requests and records are kept in memory only and will be lost when the process ends";
    fresh = attemptOpen(kInMemory, migrations);
  }
  persistent = moved && fresh.connection;
  connection = std::move(fresh.connection);
  line += ". Rows read back from the damaged file: " + describeSalvage(tables);
  if (connection) {
    if (auto restored = restoreRows(*connection, tables); !restored)
      line += "; they could not be written to the new store (" + restored.error().localizedDescription + ")";
  }
  remoteLines.push_back(line + ".");
}

template <class T>
Result<T> Store::Impl::run(const std::function<Result<T>(Connection&)>& body) {
  std::vector<std::string> remoteLines;
  auto result = [&]() -> Result<T> {
    std::lock_guard lock(mutex);
    if (!connection) return unavailableError();
    auto first = body(*connection);
    // An in-memory store has no file to replace.
    if (first.ok() || !isDamage(first.error()) || !persistent) return first;
    recoverLocked(first.error(), remoteLines);
    if (!connection) return first;
    return body(*connection);
  }();
  // Logged outside the lock: the log service may use the store.
  logRemotely(remoteLines);
  return result;
}

namespace {

/// Claims disk space for every page of the open transaction in the file itself before it commits.
/// A checkpoint then never has to grow the file, so it succeeds on a full disk and lets the WAL
/// start over inside the space it already has: deletes keep working when inserts no longer can.
Result<> claimFileSpace(Connection& connection) {
  auto prepared =
      connection.prepare("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
  if (!prepared) return prepared.error();
  std::int64_t bytes = 0;
  {
    StatementUse use(*prepared.value());
    int code = prepared.value()->step();
    if (code != SQLITE_ROW) return connection.lastError(code, "Could not size the store file");
    bytes = prepared.value()->int64(0);
  }
  int code = sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_SIZE_HINT, &bytes);
  if (code == SQLITE_NOTFOUND) return {};  // in memory: nothing to claim
  // SQLite reports a failed preallocation as a write error; the likely cause is a full disk.
  if (code != SQLITE_OK)
    return storeError(SQLITE_FULL, "Could not save", "no room to grow the store file on the disk");
  return {};
}

/// Applies `changes` in one transaction; yields what changed.
Result<SaveSummary> applyChanges(Connection& connection, std::vector<PendingChange>& changes) {
  SaveSummary summary;
  // IMMEDIATE takes the write lock up front, so another process's writer makes this wait
  // (busy time-out) instead of failing half-way.
  if (auto begun = runCached(connection, "BEGIN IMMEDIATE", "Could not start saving"); !begun)
    return begun.error();
  for (auto& change : changes) {
    auto changed = change.apply(connection);
    if (!changed) {
      rollBack(connection);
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
  if (auto claimed = claimFileSpace(connection); !claimed) {
    rollBack(connection);
    return claimed.error();
  }
  if (auto committed = runCached(connection, "COMMIT", "Could not save"); !committed) {
    rollBack(connection);
    return committed.error();
  }
  return summary;
}

Result<> checkpointWal(Connection& connection) {
  // PASSIVE never waits. The connection is the file's only user and holds no read open under the
  // store's lock, so it copies every frame back and the next write starts the WAL over.
  int code =
      sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (code != SQLITE_OK) return connection.lastError(code, "Could not checkpoint the store");
  return {};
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

void Store::closeShared() {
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
  impl->file = file;
  impl->migrations = migrations;
  Result<> directory;
  if (file.has_parent_path()) directory = makePrivateDirectory(file.parent_path());
  Attempt attempt;
  if (!directory) {
    attempt.error = directory.error();
  } else {
    attempt = attemptOpen(file.string(), migrations);
    if (!attempt.connection && attempt.isCorrupt()) {
      // Nobody else holds the store yet, so its lock isn't needed.
      impl->recoverLocked(attempt.error, remoteLines);
      return std::shared_ptr<Store>(new Store(std::move(impl)));
    }
  }
  if (attempt.connection) {
    impl->persistent = true;
  } else {
    remoteLines.push_back("The local store could not be opened at " + file.string() + " (" +
                          attempt.error.localizedDescription +
                          "); queued requests and records are kept in memory only and will be lost when the "
                          "process ends.");
    attempt = attemptOpen(kInMemory, migrations);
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

bool Store::isPersistent() const { return impl_->persistent; }

const std::filesystem::path& Store::fileURL() const {
  static const std::filesystem::path& none = *new std::filesystem::path;
  return impl_->persistent ? impl_->file : none;
}

Result<int> Store::schemaVersion() const {
  return impl_->run<int>([](Connection& connection) { return readUserVersion(connection); });
}

namespace {

/// "SELECT rowid, <what> FROM <entity> WHERE ... ORDER BY ... LIMIT ?" for `request`.
template <class E>
Result<std::string> selectSql(const FetchRequest& request, const std::string& what) {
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
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> Store::lengths(const FetchRequest& request,
                                                                          std::string_view attribute) const {
  auto column = store_internal::columnFor<E>(attribute);
  if (!column) {
    return storeError(
        SQLITE_ERROR, "Invalid store request",
        "entity " + std::string(E::entityName()) + " has no attribute " + std::string(attribute));
  }
  auto sql = selectSql<E>(request, "length(" + *column + ")");
  if (!sql) return sql.error();
  using Lengths = std::vector<std::pair<std::int64_t, std::int64_t>>;
  return impl_->run<Lengths>([&](Connection& connection) -> Result<Lengths> {
    auto prepared = connection.prepare(sql.value());
    if (!prepared) return prepared.error();
    auto& statement = *prepared.value();
    StatementUse use(statement);
    int next = store_internal::bindPredicates(statement, request.predicates, 1);
    statement.bind(
        next, request.fetchLimit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(request.fetchLimit));
    Lengths lengths;
    int code;
    while ((code = statement.step()) == SQLITE_ROW)
      lengths.emplace_back(statement.int64(0), statement.int64(1));
    if (code != SQLITE_DONE) {
      return connection.lastError(code, "Could not measure " + std::string(E::entityName()) + " objects");
    }
    return lengths;
  });
}

template <class E>
Result<std::vector<E>> Store::getManagedObjects(const FetchRequest& request) const {
  auto selected = selectSql<E>(request, store_internal::columnList<E>());
  if (!selected) return selected.error();
  const auto& sql = selected.value();

  return impl_->run<std::vector<E>>([&](Connection& connection) -> Result<std::vector<E>> {
    auto prepared = connection.prepare(sql);
    if (!prepared) return prepared.error();
    auto& statement = *prepared.value();
    StatementUse use(statement);
    int next = store_internal::bindPredicates(statement, request.predicates, 1);
    statement.bind(
        next, request.fetchLimit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(request.fetchLimit));
    std::vector<E> objects;
    int code;
    while ((code = statement.step()) == SQLITE_ROW)
      objects.push_back(store_internal::EntityTraits<E>::read(statement));
    if (code != SQLITE_DONE) {
      return connection.lastError(code, "Could not fetch " + std::string(E::entityName()) + " objects");
    }
    return objects;
  });
}

template <class E>
Result<std::size_t> Store::count(const std::vector<Predicate>& predicates) const {
  auto where = store_internal::whereClause<E>(predicates);
  if (!where) return where.error();
  auto sql = "SELECT count(*) FROM " + std::string(E::entityName()) + where.value();
  return impl_->run<std::size_t>([&](Connection& connection) -> Result<std::size_t> {
    auto prepared = connection.prepare(sql);
    if (!prepared) return prepared.error();
    auto& statement = *prepared.value();
    StatementUse use(statement);
    store_internal::bindPredicates(statement, predicates, 1);
    int code = statement.step();
    if (code != SQLITE_ROW)
      return connection.lastError(code, "Could not count " + std::string(E::entityName()) + " objects");
    return static_cast<std::size_t>(statement.int64(0));
  });
}

Result<> Store::checkpoint() { return impl_->run<std::monostate>(checkpointWal); }

Result<> Store::executeForTesting(const std::string& sql) {
  return impl_->run<std::monostate>(
      [&](Connection& connection) { return connection.execute(sql, "Could not run the test statement"); });
}

Result<SaveSummary> Store::apply(std::vector<PendingChange>& changes) {
  auto summary = impl_->run<SaveSummary>([&](Connection& connection) {
    auto saved = applyChanges(connection, changes);
    // On a full disk the WAL may need to start over to have room: copy it back (the file
    // already has room for its pages) and try once more.
    if (!saved && (saved.error().code & 0xff) == SQLITE_FULL && checkpointWal(connection))
      saved = applyChanges(connection, changes);
    return saved;
  });
  // Posted outside the store's lock: observers refetch from the store.
  if (summary && !summary.value().changedEntities.empty()) {
    platform::NotificationCenter::defaultCenter().post(
        didSaveNotification, this, {{"changedEntities", summary.value().changedEntities}});
  }
  return summary;
}

#define PULSEGRAM_STORE_ENTITY(E)                                                         \
  template Result<std::vector<E>> Store::getManagedObjects<E>(const FetchRequest&) const; \
  template Result<std::size_t> Store::count<E>(const std::vector<Predicate>&) const;      \
  template Result<std::vector<std::pair<std::int64_t, std::int64_t>>> Store::lengths<E>(  \
      const FetchRequest&, std::string_view) const;
PULSEGRAM_STORE_ENTITY(DBRequestBuffer)
PULSEGRAM_STORE_ENTITY(DBAnalyticsClient)
PULSEGRAM_STORE_ENTITY(DBUser)
PULSEGRAM_STORE_ENTITY(DBSession)
PULSEGRAM_STORE_ENTITY(DBJournalCursor)
#undef PULSEGRAM_STORE_ENTITY

}  // namespace pulsegram
