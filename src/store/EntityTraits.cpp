/*
 * Converts store values to and from SQLite. Booleans become 0 or 1, times become whole
 * microseconds since the epoch, and dictionaries become JSON text. The values of a list predicate
 * become one JSON array bound to a single parameter. On reading, stored microseconds are clamped
 * and non-text dictionary values are skipped.
 */
#include "store/EntityTraits.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace pulsegram::store_internal {
namespace {

// Lets std::visit take one lambda per StoreValue alternative.
template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// Used for list predicates only. Each value becomes the JSON element json_each will yield, in the
// form bindValue stores, so true gives 1 and a time gives its microsecond count.
nlohmann::json jsonValue(const StoreValue& value) {
  return std::visit(
      Overloaded{[](std::nullptr_t) { return nlohmann::json(nullptr); },
                 [](bool flag) { return nlohmann::json(flag ? 1 : 0); },
                 [](std::int64_t number) { return nlohmann::json(number); },
                 [](double number) { return nlohmann::json(number); },
                 [](const std::string& text) { return nlohmann::json(text); },
                 [](platform::TimePoint time) { return nlohmann::json(microsecondsSinceEpoch(time)); }},
      value);
}

}  // namespace

void bindValue(SqliteStatement& statement, int index, const StoreValue& value) {
  std::visit(
      Overloaded{[&](std::nullptr_t) { statement.bindNull(index); },
                 [&](bool flag) { statement.bind(index, std::int64_t{flag ? 1 : 0}); },
                 [&](std::int64_t number) { statement.bind(index, number); },
                 [&](double number) { statement.bind(index, number); },
                 [&](const std::string& text) { statement.bindText(index, text); },
                 [&](platform::TimePoint time) { statement.bind(index, microsecondsSinceEpoch(time)); }},
      value);
}

std::int64_t microsecondsSinceEpoch(platform::TimePoint time) {
  // floor rounds toward negative infinity, so a time 1.5 microseconds before the epoch gives -2,
  // not -1.
  return std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch()).count();
}

platform::TimePoint timePointFromMicroseconds(std::int64_t microseconds) {
  // A damaged value must not overflow the conversion to the clock's finer unit.
  constexpr auto limit =
      std::chrono::duration_cast<std::chrono::microseconds>(platform::Duration::max()).count();
  // `limit` is Duration::max() expressed in whole microseconds. Stored values beyond ±limit are
  // clamped to it, so the result saturates near the ends of the clock's range instead of wrapping.
  microseconds = std::clamp<std::int64_t>(microseconds, -limit, limit);
  return platform::TimePoint{
      std::chrono::duration_cast<platform::Duration>(std::chrono::microseconds{microseconds})};
}

void bindOptionalTime(SqliteStatement& statement, int index, const std::optional<platform::TimePoint>& time) {
  if (time) {
    statement.bind(index, microsecondsSinceEpoch(*time));
  } else {
    statement.bindNull(index);
  }
}

std::optional<platform::TimePoint> optionalTime(const SqliteStatement& statement, int column) {
  if (statement.isNull(column)) return std::nullopt;
  return timePointFromMicroseconds(statement.int64(column));
}

std::string encodeDictionary(const std::map<std::string, std::string>& dictionary) {
  // Invalid UTF-8 is replaced rather than thrown on: the texts come from the host.
  return nlohmann::json(dictionary).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::map<std::string, std::string>> decodeDictionary(const std::string& text) {
  // With exceptions off, bad text parses to a discarded value, which is not an object. Malformed
  // text therefore gives none rather than throwing.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::string> dictionary;
  for (const auto& [key, item] : value.items()) {
    if (item.is_string()) dictionary.emplace(key, item.get<std::string>());
  }
  return dictionary;
}

int bindPredicates(SqliteStatement& statement, const std::vector<Predicate>& predicates, int index) {
  for (const auto& predicate : predicates) {
    if (predicate.kind == Predicate::Kind::equals) {
      // An equals predicate with no values compares with NULL, which the "IS ?" clause turns into
      // a null test.
      bindValue(statement, index, predicate.values.empty() ? StoreValue{nullptr} : predicate.values.front());
    } else {
      auto list = nlohmann::json::array();
      for (const auto& value : predicate.values) list.push_back(jsonValue(value));
      // A list predicate takes one parameter however many values it holds: the values {1, "a"}
      // bind as the text [1,"a"].
      statement.bindText(index, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // Each predicate consumes exactly one index, matching the single placeholder per predicate
    // that whereClause writes.
    ++index;
  }
  return index;
}

}  // namespace pulsegram::store_internal
