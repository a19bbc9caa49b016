#pragma once

// Reading and damaging a store file behind the store's back, as another process or a failing disk
// would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pulsegram::testing {

/// Runs `sql` on a connection of its own, as another process would; returns the first column of
/// each row, or nullopt when the statement fails.
inline std::optional<std::vector<std::string>> querySeparately(const std::filesystem::path& file,
                                                               const std::string& sql) {
  sqlite3* handle = nullptr;
  std::optional<std::vector<std::string>> rows;
  if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      rows.emplace();
      int code;
      while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        rows->push_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      if (code != SQLITE_DONE) rows.reset();
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(handle);
  return rows;
}

/// The pages of `table` in the file (checkpointed), from SQLite's own page map.
inline std::vector<long> pagesOf(const std::filesystem::path& file, const std::string& table,
                                 const std::string& type) {
  std::vector<long> pages;
  auto rows = querySeparately(file, "SELECT pageno FROM dbstat WHERE name = '" + table +
                                        "' AND pagetype = '" + type + "' ORDER BY pageno");
  if (rows) {
    for (const auto& row : *rows) pages.push_back(std::stol(row));
  }
  return pages;
}

/// Overwrites whole pages of `file` with garbage, behind SQLite's back.
inline void damagePages(const std::filesystem::path& file, const std::vector<long>& pages) {
  constexpr long kPageSize = 4096;
  int descriptor = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0) << std::strerror(errno);
  const std::string garbage(kPageSize, '\xa5');
  for (long page : pages) {
    EXPECT_EQ(::pwrite(descriptor, garbage.data(), garbage.size(), (page - 1) * kPageSize), kPageSize);
  }
  EXPECT_EQ(::close(descriptor), 0);
}

}  // namespace pulsegram::testing
