#pragma once

#include <filesystem>
#include <memory>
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

/// A connection ready for the store, or why there is none.
struct OpenAttempt {
  std::unique_ptr<Connection> connection;
  platform::Error error;
  bool isCorrupt() const { return isDamage(error); }
};

/// The store's directory, owner-only (its parents as the host's umask makes them).
Result<> makePrivateDirectory(const std::filesystem::path& directory);

/// Opens (or creates) the store at `location` (a file, or `kInMemory`) owner-only, in WAL mode,
/// and brings its schema up to date with `migrations`. A file that fails is left as it was found.
OpenAttempt openConnection(const std::string& location, const std::vector<Migration>& migrations);

}  // namespace pulsegram::store_internal
