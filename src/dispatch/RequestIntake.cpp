#include "dispatch/RequestIntake.h"

#include <algorithm>
#include <string_view>

#include "platform/ThreadPriority.h"

namespace pulsegram {
namespace {

using Clock = std::chrono::steady_clock;

// After the journal runs dry the intake looks again every millisecond for a while, so that a
// steady stream of appends never has to wake it (a system call on the appending thread); then
// it sleeps until woken.
constexpr auto kLingerStep = std::chrono::milliseconds(1);
constexpr int kLingerSteps = 20;
constexpr auto kDeepSleep = std::chrono::seconds(1);
constexpr auto kFirstSinkBackoff = std::chrono::milliseconds(500);
constexpr auto kLongestSinkBackoff = std::chrono::milliseconds(30'000);
// Records read in one pass at most, so that a pass never holds the journal for long.
constexpr std::size_t kRecordsPerPass = 20'000;

bool isRequest(std::uint8_t kind) {
  return kind == static_cast<std::uint8_t>(IntakeRecordKind::request) ||
         kind == static_cast<std::uint8_t>(IntakeRecordKind::deferredRequest);
}

}  // namespace

/// One pass: the requests made so far and whether a record is waiting for a batcher.
struct RequestIntake::Pass {
  Batch batch;
  std::shared_ptr<RecordBatcher> batcher;
  bool blocked = false;  // an event or flush record and no batcher yet

  std::size_t bytes() const {
    std::size_t total = 0;
    for (const auto& request : batch.requests) total += request->rawParamsJSON().size();
    return total;
  }

  void closeBatch(bool evenIfEmpty) {
    if (!batcher) return;
    if (auto request = batcher->take(evenIfEmpty)) {
      batch.requests.push_back(std::move(*request));
      batch.executeNow = true;
    }
  }
};

RequestIntake::RequestIntake(std::shared_ptr<platform::Journal> journal,
                             std::optional<platform::JournalPosition> resumeAt, Sink sink,
                             ProblemReporter report)
    : journal_(journal && journal->isAvailable() ? std::move(journal) : nullptr),
      sink_(std::move(sink)),
      report_(std::move(report)) {
  if (journal_) cursor_ = std::max(resumeAt.value_or(platform::JournalPosition{}), journal_->begin());
  thread_ = std::thread([this] { run(); });
}

RequestIntake::~RequestIntake() { stop(); }

void RequestIntake::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  if (journal_) journal_->stop();
}

void RequestIntake::report(const std::string& line) {
  if (report_) report_(line);
}

void RequestIntake::setBatcher(std::shared_ptr<RecordBatcher> batcher) {
  {
    std::lock_guard lock(mutex_);
    batcher_ = std::move(batcher);
  }
  wake();
}

void RequestIntake::wake() {
  {
    std::lock_guard lock(mutex_);
    wakeRequested_ = true;
  }
  changed_.notify_all();
  if (journal_) journal_->wakeConsumer();
}

void RequestIntake::keepInMemory(std::uint8_t kind, std::vector<std::byte> payload) {
  std::size_t droppedNow = 0;
  {
    std::lock_guard lock(mutex_);
    // From now on this thread's records go here too, until the intake has caught up: records
    // of one thread must never overtake each other between the journal and memory.
    fallback_.store(true, std::memory_order_release);
    memoryBytes_ += payload.size();
    memory_.push_back({kind, std::move(payload)});
    while (memoryBytes_ > kMemoryLimit && memory_.size() > 1) {
      memoryBytes_ -= memory_.front().payload.size();
      memory_.pop_front();
      ++droppedNow;
    }
    dropped_ += droppedNow;
  }
  wake();
}

bool RequestIntake::waitUntilConsumed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const auto generation = ++waitGeneration_;
  lock.unlock();
  wake();
  lock.lock();
  return changed_.wait_until(lock, deadline, [&] { return caughtUpGeneration_ >= generation; });
}

bool RequestIntake::discardAppended(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  memory_.clear();
  memoryBytes_ = 0;
  const auto generation = ++waitGeneration_;
  if (journal_) {
    discardBefore_ = journal_->end();
    discardGeneration_ = generation;
  }
  lock.unlock();
  wake();
  lock.lock();
  return changed_.wait_until(lock, deadline,
                             [&] { return caughtUpGeneration_ >= generation && !discardBefore_; });
}

void RequestIntake::run() {
  platform::runAtBackgroundPriority();
  int idleSteps = 0;
  for (;;) {
    std::uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      wakeRequested_ = false;
      generation = waitGeneration_;
      if (dropped_ > 0) {
        report("Dropped the " + std::to_string(dropped_) + " oldest records held in memory: more than " +
               std::to_string(kMemoryLimit) + " bytes waited while the journal could not take them.");
        dropped_ = 0;
      }
    }
    auto progress = Progress::nothing;
    if (journal_) progress = Clock::now() >= sinkRetryAt_ ? consumeJournal() : Progress::stuck;
    if (progress != Progress::consumed) {
      auto memory = consumeMemory();
      if (memory != Progress::nothing) progress = memory;
    }
    if (progress == Progress::consumed) {
      idleSteps = 0;
      continue;
    }
    if (progress == Progress::nothing) {
      // A pass that began after a discard was asked for and found nothing left: every record it
      // was about is gone, and what they left in segments still on disk is overwritten.
      bool scrub;
      {
        std::lock_guard lock(mutex_);
        scrub = discardBefore_ && generation >= discardGeneration_;
      }
      if (scrub) journal_->scrub(cursor_);
      {
        std::lock_guard lock(mutex_);
        if (scrub && generation >= discardGeneration_) discardBefore_.reset();
        caughtUpGeneration_ = std::max(caughtUpGeneration_, generation);
      }
      changed_.notify_all();
    }
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    if (wakeRequested_) continue;
    if (idleSteps < kLingerSteps) {
      ++idleSteps;
      changed_.wait_for(lock, kLingerStep, [&] { return wakeRequested_ || stopping_; });
      continue;
    }
    std::chrono::milliseconds sleep = kDeepSleep;
    if (journal_ && sinkRetryAt_ > Clock::now()) {
      sleep = std::min<std::chrono::milliseconds>(
          sleep, std::chrono::ceil<std::chrono::milliseconds>(sinkRetryAt_ - Clock::now()));
    }
    if (journal_) {
      lock.unlock();
      journal_->waitForRecords(cursor_, sleep);
    } else {
      changed_.wait_for(lock, sleep, [&] { return wakeRequested_ || stopping_; });
    }
  }
}

// Turns one record into requests of the pass; false when it has to wait for a batcher.
bool RequestIntake::take(Pass& pass, std::uint8_t kind, std::span<const std::byte> payload) {
  if (isRequest(kind)) {
    pass.closeBatch(false);  // events before it go first
    std::string_view archive(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (auto record = FrozenRequest::decode(archive)) {
      pass.batch.requests.push_back(std::move(*record));
      pass.batch.executeNow |= kind == static_cast<std::uint8_t>(IntakeRecordKind::request);
    } else {
      report("Skipped a queued request that could not be read back.");
    }
    return true;
  }
  if (kind == static_cast<std::uint8_t>(IntakeRecordKind::event) ||
      kind == static_cast<std::uint8_t>(IntakeRecordKind::flush)) {
    if (!pass.batcher) {
      pass.blocked = true;
      return false;
    }
    if (kind == static_cast<std::uint8_t>(IntakeRecordKind::flush)) {
      pass.closeBatch(true);
      return true;
    }
    if (!pass.batcher->add(payload)) {
      pass.closeBatch(false);
      (void)pass.batcher->add(payload);  // an empty batch takes any record
    }
    return true;
  }
  report("Skipped a queued record of unknown kind " + std::to_string(kind) + ".");
  return true;
}

RequestIntake::Progress RequestIntake::consumeJournal() {
  Pass pass;
  std::optional<platform::JournalPosition> discardBefore;
  {
    std::lock_guard lock(mutex_);
    pass.batcher = batcher_;
    discardBefore = discardBefore_;
  }
  auto at = cursor_;
  std::size_t records = 0;
  while (records < kRecordsPerPass && pass.batch.requests.size() < kRequestsPerBatch &&
         pass.bytes() < kBytesPerBatch) {
    auto record = journal_->next(at);
    if (!record) break;
    const bool dropped = discardBefore && record->position < *discardBefore;
    if (!dropped && !take(pass, record->kind, record->payload)) break;
    at = record->next;
    ++records;
  }
  pass.closeBatch(false);
  if (records == 0) {
    // Caught up (or waiting for a batcher): with nothing held in memory either, appends may use
    // the journal again.
    std::lock_guard lock(mutex_);
    if (memory_.empty()) fallback_.store(false, std::memory_order_release);
    return pass.blocked ? Progress::stuck : Progress::nothing;
  }
  pass.batch.consumedTo = at;
  if (!sink_(pass.batch)) {
    // The records stay in the journal; the requests made of them are dropped unsent and made
    // again next time.
    sinkBackoff_ =
        sinkBackoff_.count() == 0 ? kFirstSinkBackoff : std::min(sinkBackoff_ * 2, kLongestSinkBackoff);
    sinkRetryAt_ = Clock::now() + sinkBackoff_;
    if (!reportedSinkFailure_) {
      report(
          "Queued records could not be stored; they wait in the journal and are stored once the store takes "
          "writes again.");
      reportedSinkFailure_ = true;
    }
    return Progress::stuck;
  }
  sinkBackoff_ = {};
  reportedSinkFailure_ = false;
  cursor_ = at;
  journal_->release(cursor_);
  journal_->trim(cursor_);
  return Progress::consumed;
}

RequestIntake::Progress RequestIntake::consumeMemory() {
  std::deque<Held> taken;
  Pass pass;
  {
    std::lock_guard lock(mutex_);
    if (memory_.empty()) return Progress::nothing;
    pass.batcher = batcher_;
    taken.swap(memory_);
    memoryBytes_ = 0;
  }
  std::size_t used = 0;
  for (; used < taken.size(); ++used) {
    if (!take(pass, taken[used].kind, taken[used].payload)) break;
  }
  pass.closeBatch(false);
  // What waits for a batcher goes back, ahead of anything appended meanwhile.
  {
    std::lock_guard lock(mutex_);
    for (auto left = taken.size(); left > used; --left) {
      memoryBytes_ += taken[left - 1].payload.size();
      memory_.push_front(std::move(taken[left - 1]));
    }
  }
  if (!pass.batch.requests.empty())
    (void)sink_(pass.batch);  // held in memory: the sink keeps what it can't store
  if (used > 0) return Progress::consumed;
  return pass.blocked ? Progress::stuck : Progress::nothing;
}

}  // namespace pulsegram
