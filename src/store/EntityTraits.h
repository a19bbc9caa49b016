#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/ClientRow.h"
#include "store/JournalCursorRow.h"
#include "store/RequestRow.h"
#include "store/SessionRow.h"
#include "store/SqliteHandles.h"
#include "store/Store.h"
#include "store/UserRow.h"

// How each entity maps to its table, and the SQL shared by fetches and contexts. Internal.
namespace pulsegram::store_internal {

std::int64_t microsecondsSinceEpoch(platform::TimePoint time);
platform::TimePoint timePointFromMicroseconds(std::int64_t microseconds);

void bindOptionalTime(SqliteStatement& statement, int index, const std::optional<platform::TimePoint>& time);
std::optional<platform::TimePoint> optionalTime(const SqliteStatement& statement, int column);
std::string encodeDictionary(const std::map<std::string, std::string>& dictionary);
/// The dictionary in `text`; absent when it isn't a JSON object (non-text values are skipped).
std::optional<std::map<std::string, std::string>> decodeDictionary(const std::string& text);

/// Per entity: its attribute columns (after the "rowid" column), how to bind an object's
/// attributes to parameters 1..n, and how to read an object from a row "rowid, columns...".
template <class E>
struct EntityTraits;

template <>
struct EntityTraits<RequestRow> {
  static constexpr std::array<std::string_view, 4> columns{"idempotencyId", "loggedAtTime", "request",
                                                           "owner"};
  static void bind(SqliteStatement& statement, const RequestRow& object) {
    statement.bindText(1, object.idempotencyId);
    statement.bind(2, microsecondsSinceEpoch(object.loggedAtTime));
    statement.bindBlob(3, object.request);
    statement.bindOptionalText(4, object.owner);
  }
  static RequestRow read(const SqliteStatement& statement) {
    return RequestRow{statement.int64(0), statement.text(1), timePointFromMicroseconds(statement.int64(2)),
                      statement.blob(3), statement.optionalText(4)};
  }
};

template <>
struct EntityTraits<ClientRow> {
  static constexpr std::array<std::string_view, 4> columns{"accessToken", "appId", "refreshToken",
                                                           "deviceAttributesSent"};
  static void bind(SqliteStatement& statement, const ClientRow& object) {
    statement.bindOptionalText(1, object.accessToken);
    statement.bindOptionalText(2, object.appId);
    statement.bindOptionalText(3, object.refreshToken);
    if (object.deviceAttributesSent) {
      statement.bindText(4, encodeDictionary(*object.deviceAttributesSent));
    } else {
      statement.bindNull(4);
    }
  }
  static ClientRow read(const SqliteStatement& statement) {
    ClientRow object;
    object.rowId = statement.int64(0);
    object.accessToken = statement.optionalText(1);
    object.appId = statement.optionalText(2);
    object.refreshToken = statement.optionalText(3);
    if (auto text = statement.optionalText(4)) object.deviceAttributesSent = decodeDictionary(*text);
    return object;
  }
};

template <>
struct EntityTraits<UserRow> {
  static constexpr std::array<std::string_view, 2> columns{"loginMechanism", "userId"};
  static void bind(SqliteStatement& statement, const UserRow& object) {
    statement.bindOptionalText(1, object.loginMechanism);
    statement.bindOptionalText(2, object.userId);
  }
  static UserRow read(const SqliteStatement& statement) {
    return UserRow{statement.int64(0), statement.optionalText(1), statement.optionalText(2)};
  }
};

template <>
struct EntityTraits<SessionRow> {
  static constexpr std::array<std::string_view, 6> columns{"appId",     "endTime",   "isPaused",
                                                           "sessionId", "startTime", "timeDuration"};
  static void bind(SqliteStatement& statement, const SessionRow& object) {
    statement.bindOptionalText(1, object.appId);
    bindOptionalTime(statement, 2, object.endTime);
    if (object.isPaused) {
      statement.bind(3, std::int64_t{*object.isPaused ? 1 : 0});
    } else {
      statement.bindNull(3);
    }
    statement.bindOptionalText(4, object.sessionId);
    bindOptionalTime(statement, 5, object.startTime);
    if (object.timeDuration) {
      statement.bind(6, *object.timeDuration);
    } else {
      statement.bindNull(6);
    }
  }
  static SessionRow read(const SqliteStatement& statement) {
    SessionRow object;
    object.rowId = statement.int64(0);
    object.appId = statement.optionalText(1);
    object.endTime = optionalTime(statement, 2);
    if (!statement.isNull(3)) object.isPaused = statement.int64(3) != 0;
    object.sessionId = statement.optionalText(4);
    object.startTime = optionalTime(statement, 5);
    if (!statement.isNull(6)) object.timeDuration = statement.real(6);
    return object;
  }
};

template <>
struct EntityTraits<JournalCursorRow> {
  static constexpr std::array<std::string_view, 3> columns{"segment", "byteOffset", "journal"};
  static void bind(SqliteStatement& statement, const JournalCursorRow& object) {
    statement.bind(1, object.segment);
    statement.bind(2, object.byteOffset);
    statement.bindText(3, object.journal);
  }
  static JournalCursorRow read(const SqliteStatement& statement) {
    return JournalCursorRow{statement.int64(0), statement.int64(1), statement.int64(2), statement.text(3)};
  }
};

/// The column a key names: "rowId" (insertion order) or one of the entity's attributes.
template <class E>
std::optional<std::string> columnFor(std::string_view key) {
  if (key == "rowId" || key == "rowid") return std::string("rowid");
  const auto& columns = EntityTraits<E>::columns;
  if (std::find(columns.begin(), columns.end(), key) == columns.end()) return std::nullopt;
  return std::string(key);
}

/// " WHERE ..." for `predicates` (empty when there are none), or the error naming an unknown key.
template <class E>
Result<std::string> whereClause(const std::vector<Predicate>& predicates) {
  std::string clause;
  for (const auto& predicate : predicates) {
    auto column = columnFor<E>(predicate.key);
    if (!column) {
      return storeError(SQLITE_ERROR, "Invalid store request",
                        "entity " + std::string(E::entityName()) + " has no attribute " + predicate.key);
    }
    clause += clause.empty() ? " WHERE " : " AND ";
    // A list of any length binds as one JSON array, so one cached statement serves every length.
    switch (predicate.kind) {
      case Predicate::Kind::equals: clause += *column + " IS ?"; break;
      case Predicate::Kind::in: clause += *column + " IN (SELECT value FROM json_each(?))"; break;
      case Predicate::Kind::notIn: clause += *column + " NOT IN (SELECT value FROM json_each(?))"; break;
    }
  }
  return clause;
}

/// Binds one value to parameter `index`.
void bindValue(SqliteStatement& statement, int index, const StoreValue& value);

/// Binds the predicates' values from parameter `index` on; returns the next free index.
int bindPredicates(SqliteStatement& statement, const std::vector<Predicate>& predicates, int index);

template <class E>
std::string columnList() {
  std::string list;
  for (auto column : EntityTraits<E>::columns) list.append(list.empty() ? "" : ", ").append(column);
  return list;
}

template <class E>
std::string insertSql() {
  std::string parameters;
  for (std::size_t i = 0; i < EntityTraits<E>::columns.size(); ++i) parameters += i == 0 ? "?" : ", ?";
  return "INSERT INTO " + std::string(E::entityName()) + " (" + columnList<E>() + ") VALUES (" + parameters +
         ")";
}

template <class E>
std::string updateSql() {
  std::string assignments;
  for (auto column : EntityTraits<E>::columns) {
    assignments.append(assignments.empty() ? "" : ", ").append(column).append(" = ?");
  }
  return "UPDATE " + std::string(E::entityName()) + " SET " + assignments + " WHERE rowid = ?" +
         std::to_string(EntityTraits<E>::columns.size() + 1);
}

/// A change collected by a context, applied inside the save's transaction.
struct PendingChange {
  enum class Kind { insert, update, remove };
  std::string entity;
  Kind kind;
  /// Runs the change on the connection; yields how many rows it changed.
  std::function<Result<std::size_t>(Connection&)> apply;
};

}  // namespace pulsegram::store_internal
