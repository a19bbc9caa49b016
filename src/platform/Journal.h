#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace pulsegram::platform {

/// Where a record lies in a journal: its segment's sequence number and its byte offset there.
/// Positions order records the way a consumer reads them.
struct JournalPosition {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
  auto operator<=>(const JournalPosition&) const = default;
};

/// An append-only journal of small records in memory-mapped segment files (MAP_SHARED), so
/// that a record is in the kernel's page cache, and survives the death of the process, the
/// moment `append` returns. Appending costs a few atomic operations and a copy: no lock and no
/// system call while the current segment has room; a background thread keeps spare segments
/// ready (created, space reserved with fallocate so a full disk can never fault a write through
/// the mapping).
///
/// Records are committed last (a checksummed header, salted per segment), so a record that was
/// being written when the process died is never read as complete. One consumer thread reads
/// committed records in order (`next`), and `release`s what it has consumed; released segments
/// are deleted. At `open`, the segments a previous process left behind are read first.
///
/// Per-thread order holds: records appended by one thread are read in the order they were
/// appended. `append` is thread-safe; `next`, `release`, `trim` and `waitForRecords` belong to
/// the single consumer thread. Power loss is not covered: nothing is fsynced.
class Journal {
 public:
  static constexpr std::size_t kSegmentBytes = 512 * 1024;
  /// Larger payloads go to a file of their own, which a small record in a segment points to.
  static constexpr std::size_t kMaxInlinePayload = 64 * 1024;
  /// Segments that may exist at once (spares, current and not yet consumed): appends fail once
  /// consumption falls this far behind, so the journal's disk use stays bounded.
  static constexpr std::size_t kMaxSegments = 512;
  /// Kept ready, so that a burst never waits for a segment to be made.
  static constexpr std::size_t kSpareSegments = 4;
  /// Kinds are the caller's, from 1 to kMaxKind.
  static constexpr std::uint8_t kMaxKind = 63;

  using ProblemReporter = std::function<void(const std::string&)>;

  /// Opens the journal in `directory` (created 0700 if needed), finds the segments left there
  /// and makes the first segment ready. Never null; when the directory can't be used the
  /// journal is unavailable and every `append` fails. `report` hears of problems (a segment that
  /// can't be made, damaged records skipped) in one line each; it must not call back into the
  /// journal.
  static std::shared_ptr<Journal> open(const std::filesystem::path& directory, ProblemReporter report = {});

  /// Opens the segments that a process which has ended left in `directory`, to read them: no
  /// segment is made and nothing can be appended. Never null; unavailable when the directory
  /// can't be read.
  static std::shared_ptr<Journal> openForReading(const std::filesystem::path& directory,
                                                 ProblemReporter report = {});
  ~Journal();

  /// Ends the maintainer thread. Appends go on into the segments already made and fail once
  /// they are full; the files stay for the next journal opened on the directory.
  void stop();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  bool isAvailable() const { return available_; }
  const std::filesystem::path& directory() const { return directory_; }

  /// Appends one record of `kind` whose `size` payload bytes `write(std::byte*)` fills. Returns
  /// false, with nothing written, when the record can't be made durable (the journal is
  /// unavailable, or no segment could be had in time): the caller keeps the record elsewhere.
  template <class Write>
  bool append(std::uint8_t kind, std::size_t size, Write&& write) {
    auto slot = reserve(kind, size);
    if (!slot) return false;
    write(slot->payload);
    return commit(*slot);
  }

  /// A committed record as the consumer sees it; `payload` stays valid until the consumer's
  /// next call of `next`, `release` or `trim`.
  struct Record {
    std::uint8_t kind;
    std::span<const std::byte> payload;
    JournalPosition position;
    JournalPosition next;  // where reading goes on after this record
  };

  /// The first committed record at or after `from`, if one is ready. Consumer thread only.
  std::optional<Record> next(JournalPosition from);

  /// Everything before `position` has been consumed: segments wholly before it are unmapped
  /// and deleted. Consumer thread only.
  void release(JournalPosition position);

  /// Overwrites with zeros the records before `position` that segments still on disk hold (the
  /// one written to, say), so that nothing consumed can be read back from the files. Consumer
  /// thread only, for records that must not outlive their consumption.
  void scrub(JournalPosition position);

  /// Unmaps segments that writers have left and the consumer is not reading, to keep the
  /// process's resident memory small while the consumer catches up. Consumer thread only.
  void trim(JournalPosition reading);

  /// Waits (real time) until a record at or after `from` may be ready, or `timeout` passes.
  /// Consumer thread only.
  void waitForRecords(JournalPosition from, std::chrono::milliseconds timeout);

  /// Where consumption starts: the oldest segment on disk.
  JournalPosition begin() const;

  /// A position after every record whose `append` returned before this call.
  JournalPosition end() const;

  /// Wakes the consumer if it waits.
  void wakeConsumer();

 private:
  struct Segment;
  struct Slot {
    Segment* segment = nullptr;  // null for a payload bound for a file of its own
    std::byte* header = nullptr;
    std::byte* payload = nullptr;
    std::size_t size = 0;
    std::uint8_t kind = 0;
    std::unique_ptr<std::byte[]> large;
  };

  explicit Journal(std::filesystem::path directory, ProblemReporter report);
  std::optional<Slot> reserve(std::uint8_t kind, std::size_t size);
  [[nodiscard]] bool commit(Slot& slot);
  std::optional<Slot> reserveInline(std::uint8_t kind, std::size_t size);
  void commitInline(const Slot& slot);
  [[nodiscard]] bool advance(Segment* full);
  void maintain();
  [[nodiscard]] bool prepare(Segment& segment, std::uint64_t seq);
  void retire(Segment& segment);
  void recover();
  Segment* findFrom(std::uint64_t seq);
  [[nodiscard]] bool mapForReading(Segment& segment);
  void reportProblem(const std::string& line);
  static void writeTerminator(Segment& segment, std::uint64_t offset);

  const std::filesystem::path directory_;
  const ProblemReporter report_;
  bool available_ = false;
  bool readOnly_ = false;  // opened to read what another process left: appends fail

  std::atomic<Segment*> current_{nullptr};
  std::atomic<bool> consumerWaiting_{false};
  std::atomic<std::uint64_t> handshake_{0};  // orders commits against the consumer going to sleep
  std::atomic<std::uint64_t> largeCount_{0};

  mutable std::mutex mutex_;  // guards every Segment field but the atomics, the lists and flags below
  std::condition_variable maintainerWake_;
  std::condition_variable spareReady_;
  std::condition_variable consumerWake_;
  std::unique_ptr<std::array<Segment, kMaxSegments>> pool_;
  std::deque<Segment*> spares_;
  std::deque<Segment*> segments_;  // current, closed and recovered segments, by sequence number
  std::uint64_t nextSeq_ = 1;
  bool failing_ = false;  // the last segment could not be made; retried after a pause
  bool stopping_ = false;
  std::thread maintainer_;

  std::mutex wakeMutex_;  // pairs with consumerWake_

  // Consumer thread only: the payload of a record that lives in a file of its own, the files
  // read so far (deleted once released), and files found at opening (deleted, if no record
  // pointed to them, once the segments found with them are consumed).
  std::vector<std::byte> largePayload_;
  std::vector<std::pair<JournalPosition, std::filesystem::path>> consumedLarge_;
  std::vector<std::filesystem::path> foundLarge_;
  std::uint64_t lastRecoveredSeq_ = 0;
};

}  // namespace pulsegram::platform
