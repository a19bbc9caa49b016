#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/Result.h"
#include "store/SqliteHandles.h"

// Reading back what a damaged store file still holds, and setting the file aside.
namespace pulsegram::store_internal {

struct ValueFree {
  void operator()(sqlite3_value* value) const { sqlite3_value_free(value); }
};
using SalvagedValue = std::unique_ptr<sqlite3_value, ValueFree>;

/// The rows of one table read back from a damaged file: "rowid" and the entity's columns.
struct SalvagedTable {
  std::string entity;
  std::string columns;
  std::size_t columnCount = 0;
  std::vector<std::vector<SalvagedValue>> rows;
};

/// How many damaged files moved aside are kept, the newest ones, each with its side files.
inline constexpr std::size_t kKeptCorruptCopies = 2;

/// Moves `file` and its side files (-wal, -shm, -journal) to "<file>.corrupt-<UTC time>" (with
/// "-<n>" added when that name is taken: an existing copy is never overwritten), then deletes the
/// copies older than the newest `kKeptCorruptCopies` (this one always kept), side files included.
/// A side file that can't be moved is deleted: a stale WAL must never be replayed into the new
/// file. Returns the new name, or the error that kept the file where it is.
Result<std::filesystem::path> moveAside(const std::filesystem::path& file);

/// The copies of `file` moved aside, newest first (by the time in their names, then by "-<n>").
std::vector<std::filesystem::path> corruptCopiesOf(const std::filesystem::path& file);

/// Deletes every copy of `file` moved aside, side files included. Returns the first failure.
Result<> deleteCorruptCopies(const std::filesystem::path& file);

/// Every table's readable rows in the store file at `file`, left as it is.
std::vector<SalvagedTable> salvageFile(const std::filesystem::path& file);

/// Inserts the salvaged rows, rowids included (they keep the requests' order), in one transaction.
Result<> restoreRows(Connection& connection, const std::vector<SalvagedTable>& tables);

/// "<table> <rows>, ..." for the remote log.
std::string describeSalvage(const std::vector<SalvagedTable>& tables);

}  // namespace pulsegram::store_internal
