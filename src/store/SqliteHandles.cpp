/*
 * Provides RAII wrappers over SQLite. SqliteStatement owns one prepared statement and remembers
 * the first failed bind, so that stepping reports that bind's error instead of running. Connection
 * owns the database handle, caches prepared statements by their SQL text, and turns the handle's
 * error state into store errors. runCached and rollBack run one-step commands through that cache.
 */
#include "store/SqliteHandles.h"

#include <utility>

namespace pulsegram::store_internal {

// `what` and `reason` are joined with ": ", as in "Could not roll back: database is locked". The
// reason alone is also stored under the localized failure reason key.
platform::Error storeError(int code, std::string_view what, std::string_view reason) {
  std::string description(what);
  if (!reason.empty()) description.append(": ").append(reason);
  return platform::makeError(kStoreErrorDomain, code,
                             {{platform::kLocalizedFailureReasonKey, std::string(reason)}}, description);
}

// finalize repeats the last step's error, which that step already returned: ignored here.
SqliteStatement::~SqliteStatement() { sqlite3_finalize(handle_); }

// The moved-from object is left with a null handle, and finalizing a null handle does nothing, so
// its destructor is harmless.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      bindError_(std::exchange(other.bindError_, SQLITE_OK)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(handle_);  // see the destructor
    handle_ = std::exchange(other.handle_, nullptr);
    bindError_ = std::exchange(other.bindError_, SQLITE_OK);
  }
  return *this;
}

// Only the first failing code is kept; later failures don't overwrite it until reset.
void SqliteStatement::noteBind(int code) {
  // A failed bind (a value too big, no memory) leaves its parameter NULL: the step must not run.
  if (code != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = code;
}

void SqliteStatement::bindNull(int index) { noteBind(sqlite3_bind_null(handle_, index)); }

void SqliteStatement::bind(int index, std::int64_t value) {
  noteBind(sqlite3_bind_int64(handle_, index, value));
}

void SqliteStatement::bind(int index, double value) { noteBind(sqlite3_bind_double(handle_, index, value)); }

void SqliteStatement::bindText(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` need not outlive the call.
  noteBind(sqlite3_bind_text64(handle_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void SqliteStatement::bindBlob(int index, std::string_view value) {
  // A zero-length blob still binds as a blob (not NULL) as long as the pointer is non-null.
  static const char empty = 0;
  noteBind(sqlite3_bind_blob64(handle_, index, value.empty() ? &empty : value.data(), value.size(),
                               SQLITE_TRANSIENT));
}

void SqliteStatement::bindValue(int index, const sqlite3_value* value) {
  noteBind(sqlite3_bind_value(handle_, index, value));
}

void SqliteStatement::bindOptionalText(int index, const std::optional<std::string>& value) {
  if (value) {
    bindText(index, *value);
  } else {
    bindNull(index);
  }
}

// When a bind has failed, the statement is never stepped and the recorded code is returned as the
// step result.
int SqliteStatement::step() { return bindError_ != SQLITE_OK ? bindError_ : sqlite3_step(handle_); }

void SqliteStatement::reset() {
  // reset repeats the last step's error, which that step already returned; clear_bindings can't fail.
  sqlite3_reset(handle_);
  sqlite3_clear_bindings(handle_);
  // Bindings and the recorded error are cleared together, so a cached statement starts its next
  // use from a clean state.
  bindError_ = SQLITE_OK;
}

bool SqliteStatement::isNull(int column) const { return sqlite3_column_type(handle_, column) == SQLITE_NULL; }

std::int64_t SqliteStatement::int64(int column) const { return sqlite3_column_int64(handle_, column); }

double SqliteStatement::real(int column) const { return sqlite3_column_double(handle_, column); }

std::string SqliteStatement::text(int column) const {
  const auto* data = sqlite3_column_text(handle_, column);
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(handle_, column));
  // The byte count is read after the text pointer so that it matches the UTF-8 conversion. A null
  // pointer, from a NULL value or no memory, gives an empty string.
  return data ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
}

std::string SqliteStatement::blob(int column) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(handle_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(handle_, column));
  // A NULL or zero-length blob yields a null pointer here and so gives an empty string.
  return data ? std::string(data, size) : std::string();
}

std::optional<std::string> SqliteStatement::optionalText(int column) const {
  if (isNull(column)) return std::nullopt;
  return text(column);
}

Connection::~Connection() {
  statements_.clear();
  // With every statement finalized close_v2 can't be kept waiting; it reports nothing to act on.
  sqlite3_close_v2(handle_);
}

Result<SqliteStatement*> Connection::prepare(const std::string& sql) {
  if (auto found = statements_.find(sql); found != statements_.end()) return &found->second;
  sqlite3_stmt* raw = nullptr;
  // The length counts the terminating NUL. SQLITE_PREPARE_PERSISTENT tells SQLite the statement
  // will be kept and reused.
  int code = sqlite3_prepare_v3(handle_, sql.c_str(), static_cast<int>(sql.size() + 1),
                                SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (code != SQLITE_OK) {
    // Prepare leaves `raw` null on failure, so this finalize does nothing.
    sqlite3_finalize(raw);
    return lastError(code, "Could not prepare a store statement");
  }
  auto [inserted, unused] = statements_.emplace(sql, SqliteStatement(raw));
  return &inserted->second;
}

Result<> Connection::execute(const std::string& sql, std::string_view what) {
  int code = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return lastError(code, what);
  return {};
}

platform::Error Connection::lastError(int code, std::string_view what) const {
  // Only the primary codes, the low 8 bits, are compared. If the handle still holds
  // SQLITE_IOERR_FSYNC (primary 10) but `code` is SQLITE_BUSY (5), they differ and 5 is reported.
  int extended = sqlite3_extended_errcode(handle_);
  // The connection's error may belong to an earlier call when `code` came from elsewhere.
  if ((extended & 0xff) != (code & 0xff)) extended = code;
  const char* message = handle_ ? sqlite3_errmsg(handle_) : sqlite3_errstr(code);
  return storeError(extended, what, message ? message : "");
}

std::size_t Connection::changes() const { return static_cast<std::size_t>(sqlite3_changes64(handle_)); }

Result<> runCached(Connection& connection, const std::string& sql, std::string_view what) {
  auto statement = connection.prepare(sql);
  if (!statement) return statement.error();
  StatementUse use(*statement.value());
  int code = statement.value()->step();
  // SQLITE_ROW counts as success, so a statement that returns rows is stepped only to its first
  // row.
  if (code != SQLITE_DONE && code != SQLITE_ROW) return connection.lastError(code, what);
  return {};
}

void rollBack(Connection& connection) {
  // The rollback runs only when autocommit is off, which means a transaction is open; any failure
  // of the rollback itself is discarded.
  if (!sqlite3_get_autocommit(connection.handle()))
    (void)runCached(connection, "ROLLBACK", "Could not roll back");
}

}  // namespace pulsegram::store_internal
