#include "dispatch/RequestQueue.h"

#include <algorithm>
#include <future>

#include "platform/AppSupport.h"
#include "platform/HttpClient.h"
#include "platform/Uuid.h"
#include "support/Logging.h"
#include "support/UserConsent.h"

namespace pulsegram {
namespace {

RequestRow rowOf(const FrozenRequest& record) {
  return RequestRow{0, record.idempotencyId(), record.loggedAtTime(), record.encode()};
}

void logRemotely(const std::string& line) { RemoteLogger::appError.log(line); }

// What a refusal under a denied consent calls the records of `api`.
std::string_view collectedKind(ServerEndpoint api) {
  switch (api.value()) {
    case ServerEndpoint::logEvents: return "events";
    case ServerEndpoint::logUserAttributes: return "user attributes";
    case ServerEndpoint::logDeviceAttributes: return "device attributes";
    case ServerEndpoint::newDeviceToken: return "device tokens";
    case ServerEndpoint::authenticateUser: return "user changes";
    case ServerEndpoint::acknowledgePushNotification: return "notification receipts";
    default: return "requests";
  }
}

std::atomic<std::uint64_t> gDefaultStorageLimit{RequestQueue::kDefaultStorageLimit};

}  // namespace

namespace {
std::atomic<RequestQueue*> gSharedQueue{nullptr};
}  // namespace

RequestQueue& RequestQueue::shared() {
  static auto* queue = [] {
    auto* made =
        new std::shared_ptr<RequestQueue>(createSharing(std::make_shared<HttpDeliveryWorker>(), nullptr,
                                                        platform::applicationSupportDirectory() / "Journal"));
    gSharedQueue.store(made->get());
    return made;
  }();
  return **queue;
}

RequestQueue* RequestQueue::sharedIfMade() { return gSharedQueue.load(); }

std::shared_ptr<RequestQueue> RequestQueue::create(std::shared_ptr<DeliveryWorker> worker,
                                                   std::shared_ptr<RequestStore> requestStore,
                                                   std::shared_ptr<platform::Journal> journal) {
  std::shared_ptr<RequestQueue> queue(new RequestQueue(std::move(worker), std::move(requestStore)));
  queue->start(std::move(journal), std::nullopt);
  return queue;
}

std::shared_ptr<RequestQueue> RequestQueue::createSharing(std::shared_ptr<DeliveryWorker> worker,
                                                          std::shared_ptr<Store> store,
                                                          const std::filesystem::path& journalRoot) {
  std::string problem;
  auto own = platform::JournalDirectory::claimOwn(journalRoot, problem);
  std::shared_ptr<platform::Journal> journal;
  if (own) {
    journal = platform::Journal::open(own->directory(), logRemotely);
  } else {
    logRemotely("The event journal can't be kept in " + journalRoot.string() + " (" + problem +
                "); records are kept in memory until they are stored.");
  }
  // Without a journal of its own the process still sends what it stores, under an id of its own.
  auto id = own ? own->id() : platform::newUuidString();
  std::shared_ptr<RequestQueue> queue(
      new RequestQueue(std::move(worker), std::make_shared<RequestStore>(std::move(store), id)));
  queue->journalId_ = id;
  queue->takeover_ = std::make_unique<JournalTakeover>(
      journalRoot, queue->requestStore_,
      [raw = queue.get()](const RequestIntake::Batch& batch, const std::string& journalId) {
        return raw->store(batch, journalId);
      },
      logRemotely);
  queue->start(std::move(journal), std::move(own));
  return queue;
}

RequestQueue::RequestQueue(std::shared_ptr<DeliveryWorker> worker, std::shared_ptr<RequestStore> requestStore)
    : worker_(std::move(worker)),
      requestStore_(std::move(requestStore)),
      actionQueue_(platform::DispatchQueue::create("Pulsegram Request Queue Actions")) {}

void RequestQueue::start(std::shared_ptr<platform::Journal> journal,
                         std::optional<platform::HeldJournal> own) {
  std::weak_ptr<RequestQueue> weak = shared_from_this();
  timer_ = std::make_unique<platform::RepeatingTimer>(kTickInterval, kTickTolerance, actionQueue_, [weak] {
    if (auto self = weak.lock()) {
      ConsoleLog::log("Worker Timer Dispatch: " +
                      std::to_string(std::chrono::system_clock::to_time_t(platform::now())));
      self->deleteDelivered();
      self->pump();
      if (self->takeover_) self->takeover_->scanSoon();
    }
  });
  timer_->start();
  std::optional<platform::JournalPosition> resumeAt;
  // A process's own journal is new; a queue on one journal alone resumes where it stopped.
  if (journal && !own) {
    auto cursor = requestStore_->journalCursor();
    if (cursor && cursor.value()) {
      resumeAt = platform::JournalPosition{static_cast<std::uint64_t>(cursor.value()->segment),
                                           static_cast<std::uint64_t>(cursor.value()->byteOffset)};
    }
  }
  // The intake lives as long as the queue; its sink runs on the intake's thread, which the
  // intake stops before the queue goes.
  ownJournal_ = std::move(own);
  intake_ = std::make_unique<RequestIntake>(
      std::move(journal), resumeAt,
      [this](const RequestIntake::Batch& batch) { return store(batch, journalId_); }, logRemotely);
}

void RequestQueue::setBatcherFactory(std::function<std::shared_ptr<RecordBatcher>()> factory) {
  intake_->setBatcher(factory());
  if (takeover_) takeover_->setBatcherFactory(std::move(factory));
}

RequestQueue::~RequestQueue() {
  if (takeover_) takeover_->stop();
  intake_.reset();
  timer_->invalidate();
  if (cancelWake_) cancelWake_();
}

bool RequestQueue::shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (cancelWake_) cancelWake_();
    cancelWake_ = nullptr;
  }
  timer_->invalidate();
  if (takeover_) takeover_->stop();
  intake_->stop();
  // What was appended since stays in this process's journal; another process may take it over now.
  if (ownJournal_) ownJournal_->release();
  // Ends what is on the wire: each answer comes back as a failure, and the request stays stored.
  platform::HttpClient::shutdown();
  // Every answer has its effect before the store goes: rows of delivered requests are deleted.
  bool settled;
  {
    std::unique_lock lock(mutex_);
    settled = changed_.wait_until(lock, deadline, [&] { return inFlight_.empty() && !deleteScheduled_; });
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  actionQueue_->async([self = shared_from_this(), done] {
    self->deleteDelivered();
    done->set_value();
  });
  const auto remaining =
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  return finished.wait_for(remaining) == std::future_status::ready && settled;
}

bool RequestQueue::discardUndelivered(std::chrono::steady_clock::time_point deadline) {
  bool done = intake_->discardAppended(deadline);
  if (takeover_) {
    // A takeover under way finishes first (keeping nothing, since consent is denied), then what
    // no scan can read yet (before the batcher is known) is deleted unread.
    (void)takeover_->scanAndWait(deadline);  // false before the batcher is known: nothing under way
    done = takeover_->discardEnded() && done;
  }
  auto erased = std::make_shared<std::promise<bool>>();
  auto finished = erased->get_future();
  actionQueue_->async([self = shared_from_this(), erased] {
    {
      std::lock_guard lock(self->mutex_);
      self->unsaved_.clear();
      self->unsavedBytes_ = 0;
      self->storedBytes_.reset();
    }
    auto removed = self->requestStore_->removeEveryOwnersRows();
    if (!removed) RemoteLogger::appError.log("Could not delete the stored requests.", removed.error());
    auto scrubbed = removed ? self->requestStore_->scrub() : Result<>(removed.error());
    if (removed && !scrubbed) RemoteLogger::appError.log("Could not rewrite the store.", scrubbed.error());
    self->changed_.notify_all();
    erased->set_value(removed && scrubbed);
  });
  const auto remaining =
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  return finished.wait_for(remaining) == std::future_status::ready && finished.get() && done;
}

Result<std::monostate, ClientError> RequestQueue::enqueue(const QueuedRequest& task, bool executeNow) {
  auto made = FrozenRequest::make(task);
  if (auto* error = std::get_if<ClientError>(&made)) return *error;
  const auto& record = std::get<FrozenRequest::Pointer>(made);
  // Refused under a denied consent: said once per kind, and not the caller's failure.
  auto admitted = UserConsent::shared().admit(collectedKind(record->api()));
  if (!admitted) return {};
  ConsoleLog::log("Enqueue: " + record->api().description());
  const auto archive = record->encode();
  intake_->append(executeNow ? IntakeRecordKind::request : IntakeRecordKind::deferredRequest,
                  std::as_bytes(std::span(archive)));
  return {};
}

void RequestQueue::setDefaultStorageLimit(std::uint64_t bytes) { gDefaultStorageLimit.store(bytes); }

void RequestQueue::setStorageLimit(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  storageLimit_ = bytes;
}

void RequestQueue::sendNow() {
  ConsoleLog::log("Worker Called: " + std::to_string(std::chrono::system_clock::to_time_t(platform::now())));
  // Also called by the intake while the queue is being destroyed.
  if (auto self = weak_from_this().lock()) actionQueue_->async([self] { self->pump(); });
}

// ---------------------------------------------------------------------------------------------
// In: the intake's thread.

bool RequestQueue::store(const RequestIntake::Batch& batch, const std::string& journal) {
  std::vector<RequestRow> rows;
  rows.reserve(batch.requests.size());
  std::uint64_t bytes = 0;
  // Records read while consent is denied (left by an earlier run or an ended process) are
  // dropped; only the journal position moves on.
  const bool keep = UserConsent::shared().state() != host::Consent::denied;
  if (!keep && !batch.consumedTo) return true;
  static const std::vector<FrozenRequest::Pointer> kNothing;
  for (const auto& request : keep ? batch.requests : kNothing) {
    ConsoleLog::log("Saving to core data:" + std::string(request->api().rawValue()));
    rows.push_back(rowOf(*request));
    bytes += rows.back().request.size();
  }
  std::optional<JournalCursorRow> cursor;
  if (batch.consumedTo) {
    cursor = JournalCursorRow{0, static_cast<std::int64_t>(batch.consumedTo->segment),
                              static_cast<std::int64_t>(batch.consumedTo->offset), journal};
  }
  auto added = requestStore_->addAll(std::move(rows), cursor);
  if (!added) {
    bool report;
    {
      std::lock_guard lock(mutex_);
      report = !std::exchange(reportedStoreFailure_, true);
    }
    if (report) RemoteLogger::appError.log("Could not store queued requests.", added.error());
    // From the journal: they wait there. Held in memory only: kept here, and sent meanwhile.
    if (batch.consumedTo) return false;
    keepUnsaved(batch.requests);
  } else {
    {
      std::lock_guard lock(mutex_);
      reportedStoreFailure_ = false;
    }
    enforceStorageLimit(bytes);
  }
  if (batch.executeNow) sendNow();
  return true;
}

void RequestQueue::keepUnsaved(const std::vector<FrozenRequest::Pointer>& requests) {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& request : requests) {
      unsaved_.push_back(request);
      unsavedBytes_ += request->rawParamsJSON().size();
    }
    while (unsavedBytes_ > kUnsavedLimit && unsaved_.size() > 1) {
      unsavedBytes_ -= unsaved_.front()->rawParamsJSON().size();
      unsaved_.erase(unsaved_.begin());
      ++dropped;
    }
  }
  changed_.notify_all();
  if (dropped > 0) {
    RemoteLogger::appError.log("Dropped the " + std::to_string(dropped) +
                               " oldest requests held in memory while the store takes no writes: more than " +
                               std::to_string(kUnsavedLimit) + " bytes waited.");
  }
}

void RequestQueue::retryUnsaved() {
  std::vector<FrozenRequest::Pointer> waiting;
  {
    std::lock_guard lock(mutex_);
    for (const auto& request : unsaved_) {
      if (!inFlight_.contains(request->idempotencyId())) waiting.push_back(request);
    }
  }
  if (waiting.empty()) return;
  std::vector<RequestRow> rows;
  std::uint64_t bytes = 0;
  for (const auto& request : waiting) {
    rows.push_back(rowOf(*request));
    bytes += rows.back().request.size();
  }
  if (!requestStore_->addAll(std::move(rows), std::nullopt)) return;  // still failing: kept, sent from memory
  {
    std::lock_guard lock(mutex_);
    std::set<std::string> stored;
    for (const auto& request : waiting) stored.insert(request->idempotencyId());
    std::erase_if(unsaved_, [&](const auto& request) {
      if (!stored.contains(request->idempotencyId())) return false;
      unsavedBytes_ -= request->rawParamsJSON().size();
      return true;
    });
    reportedStoreFailure_ = false;
  }
  enforceStorageLimit(bytes);
}

void RequestQueue::enforceStorageLimit(std::uint64_t addedBytes) {
  std::uint64_t limit;
  {
    std::lock_guard lock(mutex_);
    limit = storageLimit_.value_or(gDefaultStorageLimit.load());
    if (storedBytes_) {
      *storedBytes_ += addedBytes;
      if (*storedBytes_ <= limit) return;
    }
  }
  // Measured only when the running figure says the limit may be passed.
  auto sizes = requestStore_->sizes();
  if (!sizes) return;  // measured again after the next store
  std::uint64_t total = 0;
  for (const auto& [rowId, bytes] : sizes.value()) total += static_cast<std::uint64_t>(bytes);
  std::vector<std::int64_t> oldest;
  std::uint64_t freed = 0;
  if (total > limit) {
    // Down to nine tenths, so that the next few stores don't each drop a request again.
    const auto target = limit / 10 * 9;
    for (const auto& [rowId, bytes] : sizes.value()) {
      if (total - freed <= target) break;
      oldest.push_back(rowId);
      freed += static_cast<std::uint64_t>(bytes);
    }
  }
  if (!oldest.empty()) {
    auto removed = requestStore_->removeRows(oldest);
    if (!removed) {
      freed = 0;
      RemoteLogger::appError.log("Could not drop the oldest stored requests to keep within the limit of " +
                                     std::to_string(limit) + " bytes.",
                                 removed.error());
    } else {
      RemoteLogger::appError.log("Dropped the " + std::to_string(removed.value()) +
                                 " oldest stored requests (" + std::to_string(freed) +
                                 " bytes): the queue reached its limit of " + std::to_string(limit) +
                                 " bytes.");
    }
  }
  std::lock_guard lock(mutex_);
  storedBytes_ = total - freed;
}

// ---------------------------------------------------------------------------------------------
// Out: the action queue.

void RequestQueue::armWake() {
  // Called with mutex_ held. One wake-up at the end of the back-off stands for every call
  // until then.
  if (cancelWake_) return;
  std::weak_ptr<RequestQueue> weak = shared_from_this();
  cancelWake_ = platform::scheduleAt(nextSendAllowed_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard relock(self->mutex_);
      self->cancelWake_ = nullptr;
    }
    self->actionQueue_->async([self] { self->pump(); });
  });
}

void RequestQueue::pump() {
  std::size_t free;
  std::vector<std::string> excluded;
  // Nothing leaves the process before the user has agreed; a grant sends at once.
  if (!UserConsent::shared().allowsSending()) return;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (platform::now() < nextSendAllowed_) {
      armWake();
      return;
    }
    free = kMaxInFlight - std::min(kMaxInFlight, inFlight_.size());
    if (free == 0) return;
    for (const auto& [id, epoch] : inFlight_) excluded.push_back(id);
    excluded.insert(excluded.end(), delivered_.begin(), delivered_.end());
  }
  retryUnsaved();
  // Rows that don't decode are deleted (left in place they would head the queue forever and
  // fill every limited fetch); fetch again while they took the places.
  Result<std::vector<FrozenRequest::Pointer>> stored = std::vector<FrozenRequest::Pointer>{};
  for (int attempt = 0; attempt < 100 && stored && stored.value().size() < free; ++attempt) {
    auto rows = requestStore_->queuedRequests(free, excluded);
    if (!rows) {
      stored = rows.error();
      break;
    }
    if (rows.value().empty()) break;
    std::vector<std::int64_t> undecodable;
    for (const auto& row : rows.value()) {
      if (auto record = FrozenRequest::decode(row.request)) {
        excluded.push_back((*record)->idempotencyId());
        stored.value().push_back(std::move(*record));
      } else {
        undecodable.push_back(row.rowId);
      }
    }
    if (undecodable.empty()) break;
    if (!requestStore_->discardRows(undecodable)) break;  // reported; met again next time
  }
  std::vector<FrozenRequest::Pointer> sending;
  std::uint64_t epoch;
  bool drained = false;
  {
    std::lock_guard lock(mutex_);
    if (stored) {
      reportedReadFailure_ = false;
      sending = std::move(stored.value());
    } else {
      // Not knowing what is stored is a fault like a failed request: back off, and say so once.
      // Requests held in memory still go.
      ++failureEpoch_;
      backoff_ = Backoff::next(backoff_);
      nextSendAllowed_ = platform::now() + backoff_;
      armWake();
      if (!std::exchange(reportedReadFailure_, true)) {
        RemoteLogger::appError.log("Could not read the stored requests to send.", stored.error());
      }
    }
    for (const auto& request : unsaved_) {
      if (sending.size() >= free) break;
      const auto& id = request->idempotencyId();
      if (!inFlight_.contains(id) && !delivered_.contains(id)) sending.push_back(request);
    }
    epoch = failureEpoch_;
    for (const auto& request : sending) inFlight_.emplace(request->idempotencyId(), epoch);
    drained =
        sending.empty() && inFlight_.empty() && delivered_.empty() && std::exchange(checkpointDue_, false);
  }
  changed_.notify_all();
  if (drained) {
    // The WAL grew while the backlog went out; give its space back now that nothing is stored.
    (void)requestStore_->checkpoint();  // a failed checkpoint is retried after the next drain
  }
  for (const auto& request : sending) {
    worker_->send(request).continueWith(
        [self = shared_from_this(), request, epoch](const platform::Task<DeliveryOutcome>& answer) {
          // The worker's task never faults.
          self->onAnswer(request, answer.result().value_or(DeliveryOutcome{}), epoch);
        },
        actionQueue_->executor());
  }
}

void RequestQueue::onAnswer(const FrozenRequest::Pointer& request, const DeliveryOutcome& answer,
                            std::uint64_t epoch) {
  const auto& id = request->idempotencyId();
  {
    std::lock_guard lock(mutex_);
    inFlight_.erase(id);
    if (answer.delivered) {
      delivered_.insert(id);
      std::erase_if(unsaved_, [&](const auto& kept) {
        if (kept->idempotencyId() != id) return false;
        unsavedBytes_ -= kept->rawParamsJSON().size();
        return true;
      });
      // Sent after the last failure, and none since: the server is fine again.
      if (epoch == failureEpoch_) {
        backoff_ = platform::Duration::zero();
        nextSendAllowed_ = {};
      }
      if (!deleteScheduled_) {
        deleteScheduled_ = true;
        // Behind the answers already queued, so that one transaction deletes them all.
        actionQueue_->async([self = shared_from_this()] { self->deleteDelivered(); });
      }
    } else {
      // Requests sent together fail together: only the first failure of a round doubles the wait.
      if (epoch == failureEpoch_) {
        ++failureEpoch_;
        backoff_ = Backoff::next(backoff_);
      }
      nextSendAllowed_ =
          std::max(nextSendAllowed_, platform::now() + Backoff::wait(backoff_, answer.retryAfter));
    }
  }
  changed_.notify_all();
  pump();
}

void RequestQueue::deleteDelivered() {
  // Rows and the ids remembered as delivered change together, as storedCount sees them.
  std::lock_guard deleting(deleteMutex_);
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    deleteScheduled_ = false;
    ids.assign(delivered_.begin(), delivered_.end());
  }
  if (ids.empty()) return;
  // A printed line keeps its released wording, whatever the class is called now.
  ConsoleLog::log("SQS Completed RequestsTo Remove Count: " + std::to_string(ids.size()));
  auto removed = requestStore_->remove(ids);
  {
    std::lock_guard lock(mutex_);
    if (removed) {
      for (const auto& id : ids) delivered_.erase(id);
      reportedDeleteFailure_ = false;
      checkpointDue_ = true;
    } else if (!std::exchange(reportedDeleteFailure_, true)) {
      // Remembered as delivered, so never sent again; the delete is tried again with the next
      // answer or tick.
      RemoteLogger::appError.log("Could not delete " + std::to_string(ids.size()) + " delivered requests.",
                                 removed.error());
    }
  }
  changed_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Waiting

std::size_t RequestQueue::storedCount() { return countWaiting().value_or(0); }

std::optional<std::size_t> RequestQueue::countWaiting() {
  std::lock_guard deleting(deleteMutex_);
  auto stored = requestStore_->count();
  if (!stored) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::size_t count = stored.value();
  // Delivered rows not yet deleted don't count.
  count -= std::min(count, delivered_.size());
  return count + unsaved_.size();
}

std::size_t RequestQueue::inFlightCount() {
  std::lock_guard lock(mutex_);
  return inFlight_.size();
}

bool RequestQueue::waitUntilTaken(std::chrono::steady_clock::time_point deadline) {
  if (!intake_->waitUntilConsumed(deadline)) return false;
  // Before any batcher is known nothing can be taken over yet: that is no reason to wait.
  return !takeover_ || takeover_->scanAndWait(deadline) || std::chrono::steady_clock::now() < deadline;
}

bool RequestQueue::flush(std::chrono::steady_clock::time_point deadline) {
  if (!waitUntilTaken(deadline)) return false;
  sendNow();
  return waitUntilSettled(deadline, false);
}

bool RequestQueue::waitUntilIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return waitUntilTaken(deadline) && waitUntilSettled(deadline, true);
}

bool RequestQueue::waitUntilDelivered(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return waitUntilTaken(deadline) && waitUntilSettled(deadline, false);
}

bool RequestQueue::waitUntilSettled(std::chrono::steady_clock::time_point deadline,
                                    bool retriesCountAsSettled) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Delivered requests whose rows could not be deleted count as gone: they are never sent
    // again.
    if (inFlight_.empty() && !deleteScheduled_) {
      const bool waitingForRetry = platform::now() < nextSendAllowed_;
      lock.unlock();
      // A store that can't be counted is not known to be empty.
      const bool drained = countWaiting() == std::size_t{0} || (retriesCountAsSettled && waitingForRetry);
      lock.lock();
      if (drained && inFlight_.empty() && !deleteScheduled_) return true;
    }
    auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    if (changed_.wait_until(lock, slice) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
}

}  // namespace pulsegram
