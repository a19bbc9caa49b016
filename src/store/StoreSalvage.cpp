#include "store/StoreSalvage.h"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "platform/Clock.h"
#include "store/EntityTraits.h"
#include "store/StoreSchema.h"

namespace pulsegram::store_internal {
namespace {

// How many lookups salvaging one table may make: a badly broken file must not keep the store's
// lock for long.
constexpr std::size_t kSalvageProbeLimit = 1'000'000;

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

constexpr const char* kCorruptInfix = ".corrupt-";
constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};

/// Renames `from` to `to` unless `to` exists. False with EEXIST when it does.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::error_code& error) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) {
    error = std::error_code(errno, std::generic_category());
    return false;
  }
  // A file system (or kernel) without RENAME_NOREPLACE: check, then rename. Moves aside happen under the
  // directory lock, so nobody else picks the same name in between.
  if (std::filesystem::exists(to, error) || error) {
    if (!error) error = std::make_error_code(std::errc::file_exists);
    return false;
  }
  std::filesystem::rename(from, to, error);
  return !error;
}

/// Where a copy's name sorts: its time stamp, then its "-<n>" (none: 0); nullopt for a name
/// that is not a copy's (a side file's, or another file's).
struct CopyOrder {
  std::string stamp;
  unsigned long number = 0;
  auto operator<=>(const CopyOrder&) const = default;
};

std::optional<CopyOrder> copyOrder(std::string_view suffix) {
  // "<16-character UTC stamp>" or "<stamp>-<digits>".
  constexpr std::size_t kStampLength = 16;
  if (suffix.size() < kStampLength || suffix[kStampLength - 1] != 'Z') return std::nullopt;
  CopyOrder order{std::string(suffix.substr(0, kStampLength)), 0};
  auto rest = suffix.substr(kStampLength);
  if (rest.empty()) return order;
  if (rest.size() < 2 || rest.size() > 10 || rest[0] != '-') return std::nullopt;
  for (char digit : rest.substr(1)) {
    if (digit < '0' || digit > '9') return std::nullopt;
  }
  order.number = std::strtoul(std::string(rest.substr(1)).c_str(), nullptr, 10);
  return order;
}

/// The copies of `file` with where their names sort, newest first.
std::vector<std::pair<CopyOrder, std::filesystem::path>> orderedCopiesOf(const std::filesystem::path& file) {
  const auto prefix = file.filename().string() + kCorruptInfix;
  std::vector<std::pair<CopyOrder, std::filesystem::path>> found;
  std::error_code error;
  for (std::filesystem::directory_iterator entries(directoryOf(file), error), end; !error && entries != end;
       entries.increment(error)) {
    auto name = entries->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (auto order = copyOrder(std::string_view(name).substr(prefix.size())))
      found.emplace_back(std::move(*order), entries->path());
  }
  // A directory that can't be read (or stops being readable) yields the copies seen so far.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return found;
}

/// Deletes the copies of `file` beyond the newest `kKeptCorruptCopies`, never `kept`. Failures
/// are ignored: a copy left behind is only disk space, and the next move aside tries again.
void pruneCorruptCopies(const std::filesystem::path& file, const std::filesystem::path& kept) {
  auto copies = corruptCopiesOf(file);
  // By name: `kept` is spelled from `file`, the listed copies from its directory.
  std::erase_if(copies, [&](const auto& copy) { return copy.filename() == kept.filename(); });
  for (std::size_t index = kKeptCorruptCopies - 1; index < copies.size(); ++index) {
    std::error_code ignored;  // see above
    std::filesystem::remove(copies[index], ignored);
    for (const char* side : kSideSuffixes) std::filesystem::remove(copies[index].string() + side, ignored);
  }
}

}  // namespace

std::vector<std::filesystem::path> corruptCopiesOf(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> copies;
  for (auto& [order, path] : orderedCopiesOf(file)) copies.push_back(std::move(path));
  return copies;
}

Result<> deleteCorruptCopies(const std::filesystem::path& file) {
  Result<> outcome;
  auto remove = [&](const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::remove(path, error) && error && outcome) {
      outcome = storeError(SQLITE_IOERR, "Could not delete a damaged copy of the store " + path.string(),
                           error.message());
    }
  };
  for (const auto& copy : corruptCopiesOf(file)) {
    remove(copy);
    for (const char* side : kSideSuffixes) remove(copy.string() + side);
  }
  return outcome;
}

Result<std::filesystem::path> moveAside(const std::filesystem::path& file) {
  std::error_code error;
  const auto stamp = utcStamp();
  // Numbered after every copy made in the same second, so that names keep sorting in the order the
  // copies were made even once older ones were deleted (and their names are free again).
  unsigned long number = 0;
  for (const auto& [order, path] : orderedCopiesOf(file)) {
    if (order.stamp == stamp) number = std::max(number, order.number + 1);
  }
  const auto base = file.string() + kCorruptInfix + stamp;
  auto nameFor = [&](unsigned long n) { return n == 0 ? base : base + "-" + std::to_string(n); };
  std::filesystem::path target = nameFor(number);
  while (!renameNoReplace(file, target, error)) {
    if (error != std::errc::file_exists)
      return storeError(SQLITE_IOERR, "Could not move the corrupt store file aside", error.message());
    error.clear();
    target = nameFor(++number);
  }
  for (const char* side : kSideSuffixes) {
    std::filesystem::path from = file.string() + side;
    if (!std::filesystem::exists(from, error)) continue;
    // A side file left over from a deleted copy may have the name: it is replaced.
    std::filesystem::rename(from, target.string() + side, error);
    if (error) std::filesystem::remove(from, error);
    if (error)
      return storeError(SQLITE_IOERR, "Could not move the corrupt store's journal aside", error.message());
  }
  pruneCorruptCopies(file, target);
  return target;
}

namespace {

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

}  // namespace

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
  tables.push_back(salvage<RequestRow>(source));
  tables.push_back(salvage<ClientRow>(source));
  tables.push_back(salvage<UserRow>(source));
  tables.push_back(salvage<SessionRow>(source));
  tables.push_back(salvage<JournalCursorRow>(source));
  return tables;
}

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

}  // namespace pulsegram::store_internal
