#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

#include "platform/Error.h"
#include "platform/Result.h"

// Move-only owners of SQLite's C handles, and the one connection a store works through.
// Internal to the store: nothing outside src/store/ includes this header.
namespace pulsegram::store_internal {

inline constexpr const char* kStoreErrorDomain = "PulsegramStoreErrorDomain";

/// A store error for `code` (an SQLite result code) describing `what` failed and why.
platform::Error storeError(int code, std::string_view what, std::string_view reason);

/// One prepared statement. Not thread-safe: used under the owning store's lock.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  explicit SqliteStatement(sqlite3_stmt* handle) : handle_(handle) {}
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  sqlite3_stmt* get() const { return handle_; }

  // Parameters are 1-based, as in SQLite.
  void bindNull(int index);
  void bind(int index, std::int64_t value);
  void bind(int index, double value);
  void bindText(int index, std::string_view value);
  void bindBlob(int index, std::string_view value);
  void bindOptionalText(int index, const std::optional<std::string>& value);
  /// Binds a copy of `value` (a column value read from another statement).
  void bindValue(int index, const sqlite3_value* value);

  /// Runs the statement one step; a bind that failed since the last reset fails the step instead.
  int step();
  /// Ends the current use: resets the statement (ending its read snapshot) and clears bindings.
  void reset();

  // Columns are 0-based, as in SQLite.
  bool isNull(int column) const;
  std::int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::string blob(int column) const;
  std::optional<std::string> optionalText(int column) const;

 private:
  void noteBind(int code);

  sqlite3_stmt* handle_ = nullptr;
  int bindError_ = SQLITE_OK;  // the first failed bind since the last reset
};

/// Resets a statement when a use of it ends, so no SELECT keeps a read snapshot open.
class StatementUse {
 public:
  explicit StatementUse(SqliteStatement& statement) : statement_(statement) {}
  ~StatementUse() { statement_.reset(); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  SqliteStatement& statement_;
};

/// An open database connection with a cache of prepared statements (keyed by their SQL text).
/// Not thread-safe: the owning store serializes every use.
class Connection {
 public:
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return handle_; }

  /// The cached statement for `sql`, prepared on first use.
  Result<SqliteStatement*> prepare(const std::string& sql);
  /// Runs one or more statements without results.
  Result<> execute(const std::string& sql, std::string_view what);
  /// The error for the connection's last failure.
  platform::Error lastError(int code, std::string_view what) const;
  /// Rows changed by the last INSERT, UPDATE or DELETE.
  std::size_t changes() const;

 private:
  sqlite3* handle_;  // owned; closed after the cached statements are finalized
  std::unordered_map<std::string, SqliteStatement> statements_;
};

/// Steps a cached statement that yields no rows (transaction control, pragmas with no result).
Result<> runCached(Connection& connection, const std::string& sql, std::string_view what);

/// Ends a failed transaction. SQLite may have ended it already (it does on a full disk and on some
/// I/O errors). In WAL mode a rollback only drops what the connection holds in memory, so the
/// error that made it necessary is the one worth returning: a failing rollback is ignored.
void rollBack(Connection& connection);

}  // namespace pulsegram::store_internal
