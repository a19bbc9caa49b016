#include "store/StoreSchema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pulsegram::store_internal {
namespace {

constexpr int kBusyTimeoutMilliseconds = 5000;
// Once a checkpoint has copied the WAL back, the next write starts it over and cuts it back to
// this size. The size stays allocated, so deletes still have room when the disk is full.
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit = 1048576";
// Checkpoint after 1 MiB of 4 KiB pages rather than SQLite's 4 MiB, so the WAL stays near the limit.
constexpr const char* kAutoCheckpoint = "PRAGMA wal_autocheckpoint = 256";
// The file grows in steps of this size, claimed before a save that needs them commits.
constexpr int kGrowthChunk = 64 * 1024;

/// Clears the group and other bits of `path` when it exists: stores made by older versions were
/// readable by everyone, and they hold user ids and request bodies.
void restrictToOwner(const std::filesystem::path& path, mode_t ownerBits) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return;  // absent: nothing to restrict
  if ((status.st_mode & 077) == 0) return;
  // A file we may not change (someone else's) is still used as it is: SQLite says whether it can be.
  (void)::chmod(path.c_str(), status.st_mode & ownerBits);
}

}  // namespace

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

namespace {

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

}  // namespace

OpenAttempt openConnection(const std::string& location, const std::vector<Migration>& migrations) {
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
    return OpenAttempt{nullptr, std::move(error)};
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

// The schema as released. Table and index names are those stores on users' disks already
// hold; a rename would be a new migration, never an edit of these.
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
      // Several processes share a store: each consumes a journal of its own and sends the
      // requests it owns.
      {3,
       "ALTER TABLE DBJournalCursor ADD COLUMN journal TEXT NOT NULL DEFAULT '';"
       "ALTER TABLE DBRequestBuffer ADD COLUMN owner TEXT;"
       "CREATE INDEX RequestsByOwner ON DBRequestBuffer (owner, loggedAtTime, rowid);"},
  };
}

Result<int> readUserVersion(Connection& connection) {
  auto statement = connection.prepare("PRAGMA user_version");
  if (!statement) return statement.error();
  StatementUse use(*statement.value());
  int code = statement.value()->step();
  if (code != SQLITE_ROW) return connection.lastError(code, "Could not read the store's schema version");
  return static_cast<int>(statement.value()->int64(0));
}

bool isDamage(const platform::Error& error) {
  int primary = static_cast<int>(error.code) & 0xff;
  return error.domain == store_internal::kStoreErrorDomain &&
         (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT);
}

}  // namespace pulsegram::store_internal
