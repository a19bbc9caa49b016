#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Result.h"
#include "store/SqliteHandles.h"
#include "store/Store.h"

// Opening a store file: its permissions, the connection's settings, the schema and its migrations.
namespace pulsegram::store_internal {

/// Where `openConnection` makes a store that lives in memory only.
inline constexpr const char* kInMemory = ":memory:";

/// The library's schema, as a list of forward steps.
std::vector<Migration> libraryMigrations();

/// The schema version the file says it has (SQLite's user_version).
Result<int> readUserVersion(Connection& connection);

/// Whether `error` says the file is damaged (extended codes are on: the primary code is the low byte).
bool isDamage(const platform::Error& error);

/// Whether `error` says another connection holds the file for the moment (SQLITE_BUSY,
/// SQLITE_LOCKED): worth waiting for, never damage.
bool isContention(const platform::Error& error);

/// Which file a path names: the same path may name another file once a damaged one is moved aside.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// The file at `path` now; nullopt when there is none.
std::optional<FileIdentity> identityOf(const std::filesystem::path& path);

/// An advisory lock (flock) on the store's directory, which every process of the application
/// takes on the same directory: held exclusive while a damaged file is moved aside and replaced,
/// shared while a file there is opened, used or closed. So nobody opens, writes or checkpoints a
/// file half-way through its replacement, and a replacement waits for the uses in progress.
/// Not thread-safe: used under the owning store's lock (or before anyone else holds the store).
class DirectoryLock {
 public:
  enum class Mode { shared, exclusive };

  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  /// Opens the directory the lock is taken on; without it (it can't be opened) `acquire` fails.
  void open(const std::filesystem::path& directory);
  /// Waits (a bounded time) until the lock is held in `mode`; false when it could not be had.
  /// Callers then go on without it: a stuck process must not keep the store from working.
  bool acquire(Mode mode);
  void release();

  /// Holds the lock in `mode` (when it can be had) for its scope.
  class Scope {
   public:
    Scope(DirectoryLock& lock, Mode mode) : lock_(lock), held_(lock.acquire(mode)) {}
    ~Scope() { release(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    void release() {
      if (held_) lock_.release();
      held_ = false;
    }

   private:
    DirectoryLock& lock_;
    bool held_;
  };

 private:
  int descriptor_ = -1;
};

/// The directory a store file lives in (the lock's directory).
std::filesystem::path directoryOf(const std::filesystem::path& file);

/// A connection ready for the store, or why there is none.
struct OpenAttempt {
  std::unique_ptr<Connection> connection;
  platform::Error error;
  /// The file the attempt opened (whether or not it could be used); nullopt in memory.
  std::optional<FileIdentity> identity;
  bool isCorrupt() const { return isDamage(error); }
};

/// The store's directory, owner-only (its parents as the host's umask makes them).
Result<> makePrivateDirectory(const std::filesystem::path& directory);

/// Opens (or creates) the store at `location` (a file, or `kInMemory`) owner-only, in WAL mode,
/// and brings its schema up to date with `migrations`. A file that fails is left as it was found.
/// Safe while other processes open, create or migrate the same file: it waits for them (SQLite's
/// busy time-out), and starts over, for a bounded time, when the file is busy where SQLite does
/// not wait or was replaced during the attempt. Takes no directory lock: callers hold it.
OpenAttempt openConnection(const std::string& location, const std::vector<Migration>& migrations);

}  // namespace pulsegram::store_internal
