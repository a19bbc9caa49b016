#include "store/Store.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/AppSupport.h"
#include "platform/NotificationCenter.h"
#include "store/EntityTraits.h"
#include "store/StoreSalvage.h"
#include "store/StoreSchema.h"
#include "support/Logging.h"

namespace pulsegram {

using namespace store_internal;  // the file, schema and salvage helpers

struct Store::Impl {
  mutable std::mutex mutex;                // guards `connection`, `identity` and every use of them
  std::unique_ptr<Connection> connection;  // null only when not even an in-memory database could be made
  std::filesystem::path file;              // where the store's file lives; fixed after opening
  std::atomic<bool> persistent = false;    // false from the moment the store runs in memory
  std::vector<Migration> migrations;       // fixed after opening
  std::optional<FileIdentity> identity;    // the file `connection` is on, while persistent
  DirectoryLock directoryLock;             // on the file's directory, shared with the other processes

  Impl() = default;
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  /// Runs `body` on the connection under the lock and the directory lock held shared, on the file
  /// at `file`: when another process has replaced the file there, the store goes over to the new
  /// one first. When `body` meets a damaged file, the file is replaced by a fresh one holding what
  /// could still be read, and `body` runs once more there.
  template <class T>
  Result<T> run(const std::function<Result<T>(Connection&)>& body);
  /// Whether a file other than the connection's now lies at `file` (one with no file there is
  /// used as it is, as before it was deleted). Under the lock.
  bool replacedLocked() const;
  /// Closes the connection leaving its file as it stands: no checkpoint on close, which would copy
  /// the WAL into a damaged file and delete the -wal and -shm by name (those of a replacement).
  void dropConnectionLocked();
  /// Continues on a usable file at `file`, under the directory lock held exclusive. With `damage`,
  /// the connection's file was found damaged: when it still lies at `file`, it is moved aside
  /// and salvaged; when another process has already replaced it, the store goes over to that
  /// replacement (salvaged there once, by that process). Under the lock; `connection` may be closed.
  void replaceLocked(const std::optional<platform::Error>& damage, std::vector<std::string>& remoteLines);
  /// Moves the damaged file aside and continues on a fresh file (or in memory) holding the rows
  /// that could still be read from it. Under the lock and the directory lock; `connection` closed.
  void moveAsideLocked(const platform::Error& damage, std::vector<std::string>& remoteLines);
  /// Continues in memory after `error` kept the file at `file` from being opened.
  void fallBackToMemoryLocked(const platform::Error& error, std::vector<std::string>& remoteLines);
};

namespace {

platform::Error unavailableError() {
  return storeError(SQLITE_CANTOPEN, "The store is unavailable", "no database connection could be opened");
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
  for (const auto& line : lines) RemoteLogger::appError.log(line);
}

}  // namespace

Store::Impl::~Impl() {
  if (!connection || !persistent) return;  // in memory: nothing on disk to take care of
  // Closing checkpoints, then deletes the -wal and -shm by name. SQLite skips that for a file it
  // sees moved, but it looks before it deletes: held shared, the directory lock keeps another
  // process from replacing the file in between, and a file found replaced is closed as it stands.
  DirectoryLock::Scope shared(directoryLock, DirectoryLock::Mode::shared);
  if (identityOf(file) != identity) dropConnectionLocked();
  connection.reset();
}

bool Store::Impl::replacedLocked() const {
  auto current = identityOf(file);
  return current && current != identity;
}

void Store::Impl::dropConnectionLocked() {
  if (!connection) return;
  // Only fails for an unknown option.
  (void)sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  connection.reset();
}

void Store::Impl::fallBackToMemoryLocked(const platform::Error& error,
                                         std::vector<std::string>& remoteLines) {
  remoteLines.push_back("The local store could not be opened at " + file.string() + " (" +
                        error.localizedDescription +
                        "); queued requests and records are kept in memory only and will be lost when the "
                        "process ends.");
  connection = openConnection(kInMemory, migrations).connection;
  identity.reset();
  persistent = false;
}

void Store::Impl::replaceLocked(const std::optional<platform::Error>& damage,
                                std::vector<std::string>& remoteLines) {
  dropConnectionLocked();
  // Exclusive: no other process opens, uses or replaces a file here until this one is done, so
  // the fresh file holds the salvaged rows before anyone else writes to it. A lock that can't be
  // had (a stuck process) does not keep the store from recovering.
  DirectoryLock::Scope exclusive(directoryLock, DirectoryLock::Mode::exclusive);
  auto current = identityOf(file);
  if (damage && current && current == identity) return moveAsideLocked(*damage, remoteLines);
  // The file at the path is another than the one this connection was on (or there is none): the
  // damaged one was moved aside and salvaged by another process, which made this one.
  auto opened = openConnection(file.string(), migrations);
  if (opened.connection) {
    connection = std::move(opened.connection);
    identity = opened.identity;
    persistent = true;
    return;
  }
  if (!opened.isCorrupt()) return fallBackToMemoryLocked(opened.error, remoteLines);
  // The replacement is damaged too: it is the one at the path now.
  identity = opened.identity;
  moveAsideLocked(opened.error, remoteLines);
}

void Store::Impl::moveAsideLocked(const platform::Error& damage, std::vector<std::string>& remoteLines) {
  auto moved = moveAside(file);
  // A file that can't be moved is read where it lies, and the store goes on in memory.
  auto tables = salvageFile(moved ? moved.value() : file);
  OpenAttempt fresh;
  if (moved) {
    fresh = openConnection(file.string(), migrations);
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
    fresh = openConnection(kInMemory, migrations);
  }
  persistent = moved && fresh.connection;
  identity = persistent ? fresh.identity : std::nullopt;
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
  // Each pass follows at most one replacement of the file; after a few, the file is used as it is.
  constexpr int kPassesFollowingReplacements = 3;
  std::vector<std::string> remoteLines;
  auto result = [&]() -> Result<T> {
    std::lock_guard lock(mutex);
    bool recovered = false;
    for (int pass = 1;; ++pass) {
      if (!connection) return unavailableError();
      if (!persistent) return body(*connection);  // in memory: no file to replace
      // Shared: a replacement waits until this use is over, so no write lands in a file that has
      // just been moved aside (and salvaged without it).
      DirectoryLock::Scope shared(directoryLock, DirectoryLock::Mode::shared);
      if (pass < kPassesFollowingReplacements && replacedLocked()) {
        shared.release();
        replaceLocked(std::nullopt, remoteLines);
        continue;
      }
      auto outcome = body(*connection);
      if (outcome.ok() || !isDamage(outcome.error()) || recovered) return outcome;
      shared.release();
      replaceLocked(outcome.error(), remoteLines);
      recovered = true;
      if (!connection) return outcome;
    }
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
  OpenAttempt attempt;
  if (!directory) {
    attempt.error = directory.error();
  } else {
    impl->directoryLock.open(directoryOf(file));
    {
      // Shared: a damaged file another process is replacing is opened once it is done.
      DirectoryLock::Scope shared(impl->directoryLock, DirectoryLock::Mode::shared);
      attempt = openConnection(file.string(), migrations);
    }
    if (!attempt.connection && attempt.isCorrupt()) {
      // Nobody else holds the store yet, so its lock isn't needed.
      impl->identity = attempt.identity;
      impl->replaceLocked(attempt.error, remoteLines);
      return std::shared_ptr<Store>(new Store(std::move(impl)));
    }
  }
  if (attempt.connection) {
    impl->connection = std::move(attempt.connection);
    impl->identity = attempt.identity;
    impl->persistent = true;
  } else {
    impl->fallBackToMemoryLocked(attempt.error, remoteLines);
  }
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

Result<> Store::scrub() {
  auto rewritten = impl_->run<std::monostate>([](Connection& connection) -> Result<std::monostate> {
    if (auto vacuumed = connection.execute("VACUUM", "Could not rewrite the store"); !vacuumed)
      return vacuumed.error();
    int code =
        sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (code != SQLITE_OK) return connection.lastError(code, "Could not empty the store's write-ahead log");
    return std::monostate{};
  });
  if (!rewritten) return rewritten.error();
  if (impl_->file.empty()) return {};  // in memory: no copies on disk
  return deleteCorruptCopies(impl_->file);
}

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
PULSEGRAM_STORE_ENTITY(RequestRow)
PULSEGRAM_STORE_ENTITY(ClientRow)
PULSEGRAM_STORE_ENTITY(UserRow)
PULSEGRAM_STORE_ENTITY(SessionRow)
PULSEGRAM_STORE_ENTITY(JournalCursorRow)
#undef PULSEGRAM_STORE_ENTITY

}  // namespace pulsegram
