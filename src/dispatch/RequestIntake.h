#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "dispatch/FrozenRequest.h"
#include "platform/Journal.h"

namespace pulsegram {

/// What the request queue's journal holds.
enum class IntakeRecordKind : std::uint8_t {
  request = 1,          ///< a request's archive; send it at once
  deferredRequest = 2,  ///< a request's archive; send it with the next run
  event = 3,            ///< a logged event, for the record batcher
  flush = 4,            ///< the batcher sends what it gathered, even nothing
};

/// Turns event records into requests. The intake hands it each record's payload in journal
/// order and asks for the request of what it gathered. Used by the intake's thread only.
class RecordBatcher {
 public:
  virtual ~RecordBatcher() = default;
  /// Takes one record into the request being gathered. False when that request is full and the
  /// record was not taken: it is offered again after `take`. A record that can't be read is
  /// dropped (true).
  virtual bool add(std::span<const std::byte> payload) = 0;
  /// The request of everything taken since the last call; none when nothing was taken, unless
  /// `evenIfEmpty`.
  virtual std::optional<FrozenRequest::Pointer> take(bool evenIfEmpty) = 0;
};

/// The front of the request queue: every request and logged event is appended here first, to
/// the journal (durable the moment `append` returns, without a system call) or, when the
/// journal can't take it, to a bounded list in memory. The intake's own thread turns what was
/// appended into requests, in order (events through the record batcher, at most one request's
/// worth at a time) and hands them to the sink, which stores them with the journal position
/// they cover in one transaction; only then is that part of the journal released. A sink that
/// can't store leaves the records in the journal and is tried again after a pause.
///
/// `append` is thread-safe and cheap; everything else runs on the intake's thread.
class RequestIntake {
 public:
  /// Requests made from consecutive records, and the journal position after the last of them
  /// (none for records that were held in memory).
  struct Batch {
    std::vector<FrozenRequest::Pointer> requests;
    bool executeNow = false;
    std::optional<platform::JournalPosition> consumedTo;
  };
  /// Stores a batch; false when the store can't take it now.
  using Sink = std::function<bool(const Batch&)>;
  using ProblemReporter = std::function<void(const std::string&)>;

  /// Records held in memory, when the journal can't take them, are capped at this many bytes;
  /// the oldest go first (and are reported).
  static constexpr std::size_t kMemoryLimit = 8 * 1024 * 1024;
  /// The most one store transaction takes: requests, and bytes of their bodies.
  static constexpr std::size_t kRequestsPerBatch = 16;
  static constexpr std::size_t kBytesPerBatch = 1024 * 1024;

  /// Starts the intake's thread, reading `journal` (may be null: memory only) from `resumeAt`
  /// (none: from the journal's beginning).
  RequestIntake(std::shared_ptr<platform::Journal> journal, std::optional<platform::JournalPosition> resumeAt,
                Sink sink, ProblemReporter report);
  /// Stops the thread (what was appended and not stored stays in the journal).
  ~RequestIntake();

  /// Ends the intake's thread and the journal's maintainer. What is appended from then on stays
  /// in the journal (or memory) for a later run; nothing stores it in this one.
  void stop();
  RequestIntake(const RequestIntake&) = delete;
  RequestIntake& operator=(const RequestIntake&) = delete;

  /// Appends a record whose `size` bytes `write(std::byte*)` fills. Thread-safe.
  template <class Write>
  void append(IntakeRecordKind kind, std::size_t size, Write&& write) {
    const auto byte = static_cast<std::uint8_t>(kind);
    if (journal_ && !fallback_.load(std::memory_order_acquire) && journal_->append(byte, size, write)) return;
    std::vector<std::byte> bytes(size);
    write(bytes.data());
    keepInMemory(byte, std::move(bytes));
  }

  /// Appends a record holding `payload`.
  void append(IntakeRecordKind kind, std::span<const std::byte> payload) {
    append(kind, payload.size(), [&](std::byte* out) {
      // An empty payload (a flush) may have no data pointer at all, which memcpy must not see.
      if (!payload.empty()) std::memcpy(out, payload.data(), payload.size());
    });
  }

  /// Installs the batcher of event and flush records. Until there is one, the intake stops at
  /// the first such record.
  void setBatcher(std::shared_ptr<RecordBatcher> batcher);

  /// Waits until everything appended before the call has been stored (or, for records held in
  /// memory, handed to the sink). Returns whether that happened before `deadline`.
  [[nodiscard]] bool waitUntilConsumed(std::chrono::steady_clock::time_point deadline);

  /// Drops everything appended before the call, unread: records held in memory at once, the
  /// journal's records as the intake passes them (the sink gets only the position), after which
  /// the journal overwrites what it still holds of them. Returns whether that was done before
  /// `deadline`. Call only once nothing more is being appended that must go too.
  [[nodiscard]] bool discardAppended(std::chrono::steady_clock::time_point deadline);

 private:
  struct Held {
    std::uint8_t kind;
    std::vector<std::byte> payload;
  };
  struct Pass;
  enum class Progress { consumed, nothing, stuck };

  void keepInMemory(std::uint8_t kind, std::vector<std::byte> payload);
  void run();
  Progress consumeJournal();
  Progress consumeMemory();
  [[nodiscard]] bool take(Pass& pass, std::uint8_t kind, std::span<const std::byte> payload);
  void wake();
  void report(const std::string& line);

  const std::shared_ptr<platform::Journal> journal_;
  const Sink sink_;
  const ProblemReporter report_;

  std::atomic<bool> fallback_{false};  // appends go to memory until the intake has caught up

  std::mutex mutex_;  // guards every field below
  std::condition_variable changed_;
  std::shared_ptr<RecordBatcher> batcher_;
  std::deque<Held> memory_;
  std::size_t memoryBytes_ = 0;
  std::size_t dropped_ = 0;  // dropped since last reported
  // Each wait for consumption takes a new generation; once a pass that began after it finds
  // nothing left to consume, everything appended before the wait has been handed on.
  std::uint64_t waitGeneration_ = 0;
  std::uint64_t caughtUpGeneration_ = 0;
  bool wakeRequested_ = false;
  bool stopping_ = false;
  // Journal records before this position are dropped unread; once a pass of the generation that
  // asked finds nothing left, the journal is scrubbed and it is cleared.
  std::optional<platform::JournalPosition> discardBefore_;
  std::uint64_t discardGeneration_ = 0;

  // The intake's thread only.
  platform::JournalPosition cursor_;
  std::chrono::steady_clock::time_point sinkRetryAt_{};
  std::chrono::milliseconds sinkBackoff_{0};
  bool reportedSinkFailure_ = false;

  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace pulsegram
