#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pulsegram {

/// How far the request queue has consumed one journal: every record before (segment, byteOffset)
/// is in the store as a request. Written in the same transaction as those requests, so a
/// record is never stored twice nor lost between the two. At most one row per journal. A plain
/// value.
struct JournalCursorRow {
  // The table's name in every store written so far: stores on users' disks keep it.
  static constexpr std::string_view entityName() { return "DBJournalCursor"; }

  std::int64_t rowId = 0;
  std::int64_t segment = 0;
  std::int64_t byteOffset = 0;
  /// The journal's id: its process's own folder, or "" for the one folder earlier releases kept.
  std::string journal = "";

  bool operator==(const JournalCursorRow&) const = default;
};

}  // namespace pulsegram
