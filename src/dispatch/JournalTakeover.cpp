#include "dispatch/JournalTakeover.h"

#include "platform/ThreadPriority.h"
#include "support/Logging.h"

namespace pulsegram {
namespace {

constexpr auto kProgressCheck = std::chrono::milliseconds(200);

}  // namespace

JournalTakeover::JournalTakeover(std::filesystem::path root, std::shared_ptr<RequestStore> requestStore,
                                 Sink sink, RequestIntake::ProblemReporter report)
    : root_(std::move(root)),
      requestStore_(std::move(requestStore)),
      sink_(std::move(sink)),
      report_(std::move(report)),
      requested_(1) {  // the first scan, as soon as the batcher is known
  thread_ = std::thread([this] { run(); });
}

JournalTakeover::~JournalTakeover() { stop(); }

void JournalTakeover::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool JournalTakeover::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void JournalTakeover::setBatcherFactory(BatcherFactory factory) {
  {
    std::lock_guard lock(mutex_);
    factory_ = std::move(factory);
  }
  changed_.notify_all();
}

void JournalTakeover::scanSoon() {
  {
    std::lock_guard lock(mutex_);
    ++requested_;
  }
  changed_.notify_all();
}

bool JournalTakeover::scanAndWait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!factory_ || stopping_) return false;
  const auto wanted = ++requested_;
  changed_.notify_all();
  return changed_.wait_until(lock, deadline, [&] { return scanned_ >= wanted || stopping_; }) && !stopping_;
}

void JournalTakeover::run() {
  platform::runAtBackgroundPriority();
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || (factory_ && requested_ > scanned_); });
    if (stopping_) return;
    const auto answering = requested_;
    lock.unlock();
    scan();
    lock.lock();
    scanned_ = std::max(scanned_, answering);
    changed_.notify_all();
  }
}

void JournalTakeover::scan() {
  // Rows stored without an owner belong to whichever process looks first: one transaction, so
  // exactly one takes each.
  if (auto taken = requestStore_->takeOverRows(std::nullopt); !taken) {
    RemoteLogger::appError.log("Could not take over the requests stored by an earlier version.",
                               taken.error());
  }
  for (auto& journal : platform::JournalDirectory::takeEnded(root_)) {
    if (!takeOver(journal)) return;
  }
  // Cursors of journals whose files are gone: left when a taker died after removing the files.
  if (auto forgotten = requestStore_->forgetJournals(
          [&](const std::string& journal) { return !platform::JournalDirectory::exists(root_, journal); });
      !forgotten) {
    RemoteLogger::appError.log("Could not forget the cursors of journals taken over.", forgotten.error());
  }
}

bool JournalTakeover::discardEnded() {
  bool discarded = true;
  for (auto& journal : platform::JournalDirectory::takeEnded(root_)) {
    if (!journal.remove()) {
      RemoteLogger::appError.log("Could not delete the event journal " + journal.directory().string() + ".");
      discarded = false;
      continue;
    }
    if (auto forgotten =
            requestStore_->forgetJournals([&](const std::string& other) { return other == journal.id(); });
        !forgotten) {
      RemoteLogger::appError.log("Could not forget the cursor of a deleted journal.", forgotten.error());
    }
  }
  return discarded;
}

bool JournalTakeover::takeOver(platform::HeldJournal& journal) {
  const auto cursor = requestStore_->journalCursor(journal.id());
  if (!cursor) return true;  // the store can't be read: the lock goes, and a later scan tries again
  std::optional<platform::JournalPosition> resumeAt;
  if (cursor.value()) {
    resumeAt = platform::JournalPosition{static_cast<std::uint64_t>(cursor.value()->segment),
                                         static_cast<std::uint64_t>(cursor.value()->byteOffset)};
  }
  {
    RequestIntake intake(
        platform::Journal::openForReading(journal.directory(), report_), resumeAt,
        [this, id = journal.id()](const RequestIntake::Batch& batch) { return sink_(batch, id); }, report_);
    BatcherFactory factory;
    {
      std::lock_guard lock(mutex_);
      factory = factory_;
    }
    intake.setBatcher(factory());
    // Read to its end: nothing appends to it any more, so one pass that finds nothing new is the end.
    while (!intake.waitUntilConsumed(std::chrono::steady_clock::now() + kProgressCheck)) {
      if (stopping()) return false;  // the intake stops; the cursor says where the next taker goes on
    }
  }
  // Its rows move before its files go, so no row is ever left with an owner that has no journal.
  if (auto taken = requestStore_->takeOverRows(journal.id()); !taken) {
    RemoteLogger::appError.log("Could not take over the requests of a process that ended.", taken.error());
    return true;  // stored and released: the next taker finds nothing more to read
  }
  if (!journal.remove()) {
    RemoteLogger::appError.log("Could not delete the event journal " + journal.directory().string() +
                               " after taking it over.");
    return true;
  }
  if (auto forgotten =
          requestStore_->forgetJournals([&](const std::string& other) { return other == journal.id(); });
      !forgotten) {
    RemoteLogger::appError.log("Could not forget the cursor of a journal taken over.", forgotten.error());
  }
  return true;
}

}  // namespace pulsegram
