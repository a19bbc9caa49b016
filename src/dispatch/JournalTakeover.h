#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dispatch/RequestIntake.h"
#include "dispatch/RequestStore.h"
#include "platform/JournalDirectory.h"

namespace pulsegram {

/// Takes over what processes that have ended left behind, so that several processes may share a
/// data directory: each journal whose lock is free (its process was killed or exited) is read to
/// its end and stored through the sink with its own cursor, exactly once even if this process
/// dies half-way (the next taker resumes at the cursor); then the rows its process owned become
/// this process's to send, and its files go. Rows stored without an owner (by earlier releases)
/// are taken too.
///
/// Scans run on its own thread: once the record batcher is known, then whenever asked.
/// Thread-safe.
class JournalTakeover {
 public:
  /// Stores a batch read from journal `journal`; false when the store can't take it now.
  using Sink = std::function<bool(const RequestIntake::Batch& batch, const std::string& journal)>;
  using BatcherFactory = std::function<std::shared_ptr<RecordBatcher>()>;

  JournalTakeover(std::filesystem::path root, std::shared_ptr<RequestStore> requestStore, Sink sink,
                  RequestIntake::ProblemReporter report);
  ~JournalTakeover();
  JournalTakeover(const JournalTakeover&) = delete;
  JournalTakeover& operator=(const JournalTakeover&) = delete;

  /// How event records become requests; scanning starts once it is known.
  void setBatcherFactory(BatcherFactory factory);

  /// Asks for a scan; it runs soon on the takeover's thread.
  void scanSoon();

  /// Asks for a scan and waits (real time) until it has run. False at `deadline`, or when no
  /// scan can run yet (no batcher factory) or any more (stopped).
  [[nodiscard]] bool scanAndWait(std::chrono::steady_clock::time_point deadline);

  /// Deletes, unread, the journals of processes that ended (and their cursors), on the calling
  /// thread. Returns whether every one found was deleted.
  [[nodiscard]] bool discardEnded();

  /// Ends the thread; a journal half taken over is left, with its cursor, for another process.
  void stop();

 private:
  void run();
  void scan();
  /// False when stopped before the journal was taken over.
  bool takeOver(platform::HeldJournal& journal);
  bool stopping() const;

  const std::filesystem::path root_;
  const std::shared_ptr<RequestStore> requestStore_;
  const Sink sink_;
  const RequestIntake::ProblemReporter report_;

  mutable std::mutex mutex_;  // guards every field below
  std::condition_variable changed_;
  BatcherFactory factory_;
  std::uint64_t requested_ = 0;  // scans asked for
  std::uint64_t scanned_ = 0;    // the newest request a finished scan answered
  bool stopping_ = false;
  std::thread thread_;  // started at construction, joined by stop()
};

}  // namespace pulsegram
