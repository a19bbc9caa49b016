#include "store/StoreSchema.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace pulsegram::store_internal {
namespace {

constexpr int kBusyTimeoutMilliseconds = 5000;
// How long opening starts over while the file is busy in ways SQLite's busy time-out doesn't
// cover, and how long the directory lock is waited for: three busy time-outs.
constexpr auto kContentionDeadline = std::chrono::milliseconds(3 * kBusyTimeoutMilliseconds);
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
  // Another process may make the same directories at the same moment: create_directories, like
  // the mkdir below, takes a directory that appeared in the meantime as made.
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

bool isContention(const platform::Error& error) {
  int primary = static_cast<int>(error.code) & 0xff;
  return error.domain == kStoreErrorDomain && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

std::optional<FileIdentity> identityOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;  // absent (or unreachable): no file
  return FileIdentity{status.st_dev, status.st_ino};
}

std::filesystem::path directoryOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

namespace {

/// SQLite's busy handler: waits 200 µs and asks again, until `kBusyTimeoutMilliseconds` have
/// passed (counted in steps, so no clock is read).
int waitWhileBusy(void*, int calls) {
  constexpr auto kStep = std::chrono::microseconds(200);
  if (calls >= kBusyTimeoutMilliseconds * 1000 / kStep.count()) return 0;
  std::this_thread::sleep_for(kStep);
  return 1;
}

/// Waits out the `attempt`th busy round: 1, 2, 4 ... ms, at most 50 ms.
void pauseAfterContention(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << std::min(attempt, 6), 50)));
}

}  // namespace

DirectoryLock::~DirectoryLock() {
  // Closing releases the lock; a directory opened read-only has nothing to lose on close.
  if (descriptor_ >= 0) (void)::close(descriptor_);
}

void DirectoryLock::open(const std::filesystem::path& directory) {
  if (descriptor_ >= 0) return;
  // A directory that can't be opened (no read permission) leaves the store without the lock.
  // Close-on-exec: a child process must not share (and keep) the lock.
  descriptor_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool DirectoryLock::acquire(Mode mode) {
  if (descriptor_ < 0) return false;
  // Non-blocking tries, so that the wait is bounded: flock itself has no time-out.
  const int operation = (mode == Mode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + kContentionDeadline;
  for (int attempt = 0;; ++attempt) {
    if (::flock(descriptor_, operation) == 0) return true;
    // EINTR: a signal arrived, try again. EWOULDBLOCK: held by another. Anything else (a file
    // system without flock): the lock can't be had.
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pauseAfterContention(attempt);
  }
}

void DirectoryLock::release() {
  // Fails only for a bad descriptor, which acquire would not have taken.
  if (descriptor_ >= 0) (void)::flock(descriptor_, LOCK_UN);
}

namespace {

/// Creates `file` owner-only before SQLite opens it (SQLite gives its -wal and -shm the file's
/// permissions), and restricts the files of an existing store.
void prepareFile(const std::filesystem::path& file) {
  // O_EXCL: of several processes creating the store at once, one makes the (empty) file and the
  // others find it there, which SQLite opens like any empty database.
  int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  // Nothing was written, so closing can't lose anything. Any failure to create (the file exists,
  // the directory is read-only) is left to SQLite's own open to report.
  if (descriptor >= 0) (void)::close(descriptor);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    restrictToOwner(file.string() + suffix, S_IRUSR | S_IWUSR);
}

/// The migrations newer than `version`.
std::vector<const Migration*> pendingAfter(int version, const std::vector<Migration>& migrations) {
  std::vector<const Migration*> pending;
  for (const auto& migration : migrations) {
    if (migration.version > version) pending.push_back(&migration);
  }
  return pending;
}

/// Applies every migration newer than the file's version, all in one transaction. The version
/// that counts is read inside that transaction, under the write lock: another process may have
/// migrated the file since any earlier read, and only what is still pending is applied.
Result<> migrate(Connection& connection, const std::vector<Migration>& migrations) {
  // A read first spares every later opening the write lock: versions only grow, so a file that
  // is current now stays current. (Current, or written by a newer library: its tables still serve.)
  auto seen = readUserVersion(connection);
  if (!seen) return seen.error();
  if (pendingAfter(seen.value(), migrations).empty()) return {};
  // IMMEDIATE takes the write lock first, waiting (busy time-out) for another process's migration.
  if (auto begun = connection.execute("BEGIN IMMEDIATE", "Could not start the schema migration"); !begun) {
    return begun.error();
  }
  auto version = readUserVersion(connection);
  if (!version) {
    rollBack(connection);
    return version.error();
  }
  auto pending = pendingAfter(version.value(), migrations);
  if (pending.empty()) {
    rollBack(connection);  // another process migrated it meanwhile; nothing was written
    return {};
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

/// One attempt at `openConnection`. `replaced`: a file other than the one SQLite opened lies at
/// `location` afterwards (another process moved a damaged one aside meanwhile).
OpenAttempt openOnce(const std::string& location, const std::vector<Migration>& migrations, bool& replaced) {
  const bool inFile = location != kInMemory;
  if (inFile) prepareFile(location);
  const auto before = inFile ? identityOf(location) : std::nullopt;
  sqlite3* handle = nullptr;
  // The store's own lock serializes every use of the connection, so SQLite's is not needed.
  int code = sqlite3_open_v2(location.c_str(), &handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto connection = std::make_unique<Connection>(handle);  // closes even a handle that failed to open
  auto finish = [&](std::optional<platform::Error> error) {
    OpenAttempt attempt{nullptr, {}, before};
    replaced = inFile && identityOf(location) != before;
    if (replaced) {
      error = storeError(SQLITE_CANTOPEN, "Could not open the store file",
                         "the file was replaced while it was being opened");
    }
    if (!error) {
      attempt.connection = std::move(connection);
      return attempt;
    }
    attempt.error = std::move(*error);
    if (handle) {
      // A file that fails to open is left as it was found, its WAL included: no checkpoint on
      // close (which would also delete the -wal and -shm by name, those of a replacement).
      // Only fails for an unknown option.
      (void)sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    return attempt;
  };
  if (code != SQLITE_OK) return finish(connection->lastError(code, "Could not open the store file"));
  sqlite3_extended_result_codes(handle, 1);  // only fails for a null handle, excluded above
  if (sqlite3_db_readonly(handle, "main") == 1) {
    return finish(storeError(SQLITE_READONLY, "Could not open the store file", "the file is read-only"));
  }
  // Another process's write is short (one batch): waiting in small steps takes the lock soon
  // after it is free, where SQLite's own time-out sleeps up to 100 ms at a time.
  sqlite3_busy_handler(handle, waitWhileBusy, nullptr);  // can't fail on an open handle
  // These are the first reads of the file: a file that is not a database, or whose schema is
  // damaged, fails here with SQLITE_NOTADB or SQLITE_CORRUPT. Switching a new file to WAL writes
  // its header; when another process's connection is switching it too, SQLite may answer
  // SQLITE_BUSY without waiting (it doesn't wait to upgrade a read to a write): the caller starts over.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", kJournalSizeLimit,
                             kAutoCheckpoint, "SELECT count(*) FROM sqlite_schema"}) {
    if (auto done = connection->execute(pragma, "Could not prepare the store file"); !done) {
      return finish(done.error());
    }
  }
  if (inFile) {
    int chunk = kGrowthChunk;
    // Only fails for a file system that can't preallocate; the file then grows page by page.
    (void)sqlite3_file_control(handle, "main", SQLITE_FCNTL_CHUNK_SIZE, &chunk);
  }
  if (auto migrated = migrate(*connection, migrations); !migrated) return finish(migrated.error());
  return finish(std::nullopt);
}

}  // namespace

OpenAttempt openConnection(const std::string& location, const std::vector<Migration>& migrations) {
  const auto deadline = std::chrono::steady_clock::now() + kContentionDeadline;
  for (int attempt = 0;; ++attempt) {
    bool replaced = false;
    auto opened = openOnce(location, migrations, replaced);
    // Busy or replaced: another process is opening, migrating or replacing the file. Anything
    // else (success, damage, a read-only file) is the answer.
    if (!replaced && !isContention(opened.error)) return opened;
    if (std::chrono::steady_clock::now() >= deadline) return opened;
    pauseAfterContention(attempt);
  }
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
