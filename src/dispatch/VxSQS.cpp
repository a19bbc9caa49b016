/*
 * Runs the store-and-forward loop. `enqueue` counts a pending store and hands the record to the
 * action queue, which writes it to the store and may call `callWorker`. `callWorker` lets one run
 * at a time through, unless the queue is suspended or backing off. A run loads a batch, sends it
 * through the worker, and ends in `completeRun`, which deletes delivered requests, sets the
 * back-off and schedules the next call. `mutex_` and `idleChanged_` let `waitUntilSettled` watch
 * this state from other threads.
 */
#include "dispatch/VxSQS.h"

#include <algorithm>
#include <unordered_set>

#include "support/Logging.h"

namespace pulsegram {

VxSQS& VxSQS::shared() {
  // Held through a never-deleted heap shared_ptr, so the queue outlives static destruction and
  // shared_from_this stays usable.
  static auto* queue = new std::shared_ptr<VxSQS>(
      create(std::make_shared<VxRESTfulWorker>(), std::make_shared<VxRequestStoreAndForwardBuffer>()));
  return **queue;
}

std::shared_ptr<VxSQS> VxSQS::create(std::shared_ptr<VxSQSWorker> worker,
                                     std::shared_ptr<VxRequestStoreAndForwardBuffer> requestStore) {
  std::shared_ptr<VxSQS> queue(new VxSQS(std::move(worker), std::move(requestStore)));
  // The timer captures only a weak pointer, so it does not keep the queue alive; after destruction
  // a tick does nothing.
  std::weak_ptr<VxSQS> weak = queue;
  queue->timer_ = std::make_unique<platform::RepeatingTimer>(kTickInterval, kTickTolerance,
                                                             queue->sqsActionQueue_, [weak] {
                                                               if (auto self = weak.lock())
                                                                 self->timerDispatch();
                                                             });
  queue->timer_->start();
  return queue;
}

VxSQS::VxSQS(std::shared_ptr<VxSQSWorker> worker,
             std::shared_ptr<VxRequestStoreAndForwardBuffer> requestStore)
    : worker_(std::move(worker)),
      requestStore_(std::move(requestStore)),
      sqsActionQueue_(platform::DispatchQueue::create("Pulsegram SQS Action Queue",
                                                      platform::DispatchQueue::Kind::concurrent)) {}

VxSQS::~VxSQS() {
  timer_->invalidate();
  if (cancelWake_) cancelWake_();
}

std::optional<ClientError> VxSQS::enqueue(const VxSQSTask& task, bool executeNow) {
  auto made = VxSQSTaskImplementation::make(task);
  if (auto* error = std::get_if<ClientError>(&made)) return *error;
  auto record = std::get<VxSQSTaskImplementation::Pointer>(std::move(made));
  {
    std::lock_guard lock(mutex_);
    // Counted before the async hand-off, so a waiter can never see the queue as quiet between
    // enqueue and the write to the store.
    ++pendingStores_;
  }
  sqsActionQueue_->async([self = shared_from_this(), record, executeNow] {
    VxLog::log("Enqueue: " + record->api().description());
    self->store(record);
    {
      std::lock_guard lock(self->mutex_);
      --self->pendingStores_;
    }
    self->idleChanged_.notify_all();
    if (executeNow) self->callWorker();
  });
  return std::nullopt;
}

void VxSQS::timerDispatch() {
  VxLog::log("Worker Timer Dispatch: " +
             std::to_string(std::chrono::system_clock::to_time_t(platform::now())));
  {
    std::lock_guard lock(mutex_);
    // This is the only place a suspension from a faulted worker task is lifted, so after such a
    // fault sending resumes at the next tick, up to 120 s later.
    isSuspended_ = false;
  }
  callWorker();
}

void VxSQS::callWorker() {
  {
    std::lock_guard lock(mutex_);
    // Calls during a run are merged: three enqueues while a batch is in flight give one follow-up
    // run.
    if (runInFlight_) {
      callPending_ = true;  // the run that is in flight starts another when it ends
      return;
    }
    // A call made while suspended is dropped, not remembered.
    if (isSuspended_) return;
    auto now = platform::now();
    if (now < nextRunAllowed_) {
      // Backing off: one wake-up at the end of the wait stands for every call until then.
      if (!cancelWake_) {
        std::weak_ptr<VxSQS> weak = shared_from_this();
        cancelWake_ = platform::scheduleAt(nextRunAllowed_, [weak] {
          auto self = weak.lock();
          if (!self) return;
          {
            std::lock_guard relock(self->mutex_);
            self->cancelWake_ = nullptr;
          }
          self->sqsActionQueue_->async([self] { self->callWorker(); });
        });
      }
      return;
    }
    // Set before the lock is released, because the action queue is concurrent and a second
    // callWorker could otherwise load the same batch.
    runInFlight_ = true;
    callPending_ = false;
  }
  auto batch = loadBatch();
  // Nothing to send: the run ends here, and a call that arrived meanwhile is replayed.
  if (batch.empty()) {
    bool again;
    {
      std::lock_guard lock(mutex_);
      runInFlight_ = false;
      again = callPending_;
      callPending_ = false;
    }
    idleChanged_.notify_all();
    if (again) sqsActionQueue_->async([self = shared_from_this()] { self->callWorker(); });
    return;
  }
  worker_->execute(batch).continueWith(
      [self = shared_from_this(), batch](const platform::Task<VxWorkerResponse>& outcome) {
        self->completeRun(batch, outcome);
      });
}

void VxSQS::store(const VxSQSTaskImplementation::Pointer& record) {
  DBRequestBuffer row{0, record->idempotencyId(), record->loggedAtTime(), record->encode()};
  // On failure the record stays in memory; only the first failure is logged until the backlog
  // clears.
  auto added = requestStore_->add(std::move(row), record->api().rawValue());
  if (added) return;
  bool report;
  {
    std::lock_guard lock(mutex_);
    unsaved_.push_back(record);
    report = !reportedUnsaved_;
    reportedUnsaved_ = true;
  }
  if (report) {
    VxLELogger::appError.log(
        "Could not store a queued request; keeping it in memory until the store works again.", added.error());
  }
}

void VxSQS::retryUnsaved() {
  std::vector<VxSQSTaskImplementation::Pointer> waiting;
  {
    std::lock_guard lock(mutex_);
    if (unsaved_.empty()) return;
    // Store writes happen without the mutex; records that still fail go back to the front, ahead
    // of any added meanwhile, keeping their order.
    waiting.swap(unsaved_);
  }
  std::vector<VxSQSTaskImplementation::Pointer> stillUnsaved;
  for (const auto& record : waiting) {
    DBRequestBuffer row{0, record->idempotencyId(), record->loggedAtTime(), record->encode()};
    if (!requestStore_->add(std::move(row), record->api().rawValue())) stillUnsaved.push_back(record);
  }
  std::lock_guard lock(mutex_);
  unsaved_.insert(unsaved_.begin(), stillUnsaved.begin(), stillUnsaved.end());
  if (unsaved_.empty()) reportedUnsaved_ = false;
}

// The oldest stored requests first, then any the store could not take, up to the batch limit.
std::vector<VxSQSTaskImplementation::Pointer> VxSQS::loadBatch() {
  // Retried first, so a record written now comes from the store and is not also taken from
  // unsaved_.
  retryUnsaved();
  auto stored = requestStore_->queuedRequests(
      kBatchLimit, [](const DBRequestBuffer& row) { return VxSQSTaskImplementation::decode(row.request); });
  std::vector<VxSQSTaskImplementation::Pointer> batch;
  if (stored) batch = std::move(stored.value());
  std::lock_guard lock(mutex_);
  for (const auto& record : unsaved_) {
    // Unsaved records fill only the remaining room: 95 stored and 10 unsaved gives 5 of them.
    if (batch.size() >= kBatchLimit) break;
    batch.push_back(record);
  }
  return batch;
}

void VxSQS::completeRun(const std::vector<VxSQSTaskImplementation::Pointer>& batch,
                        const platform::Task<VxWorkerResponse>& outcome) {
  std::size_t faultedCount = 0;
  std::optional<platform::Duration> retryAfter;
  // A faulted worker task deletes nothing and suspends the queue. faultedCount stays 0, so no
  // back-off is set.
  if (outcome.isFaulted()) {
    std::lock_guard lock(mutex_);
    isSuspended_ = true;
  } else {
    const auto result = outcome.result();
    const auto& response = *result;
    VxLog::log("SQS Faulted Requests Count: " + std::to_string(response.faultedRequests.size()));
    std::unordered_set<std::string> failedIds;
    // Requests are matched by idempotencyId; any request in the batch not listed as faulted counts
    // as delivered.
    for (const auto& [request, error] : response.faultedRequests) failedIds.insert(request->idempotencyId());
    std::vector<std::string> toRemove;
    for (const auto& request : batch) {
      if (!failedIds.contains(request->idempotencyId())) toRemove.push_back(request->idempotencyId());
    }
    VxLog::log("SQS Completed RequestsTo Remove Count: " + std::to_string(toRemove.size()));
    {
      std::unordered_set<std::string> delivered(toRemove.begin(), toRemove.end());
      std::lock_guard lock(mutex_);
      // Delivered in-memory records are dropped too; their ids match no stored row, so remove
      // deletes nothing for them.
      std::erase_if(unsaved_,
                    [&](const auto& record) { return delivered.contains(record->idempotencyId()); });
    }
    requestStore_->remove(toRemove);
    faultedCount = response.faultedRequests.size();
    retryAfter = response.retryAfter;
  }
  {
    std::lock_guard lock(mutex_);
    runInFlight_ = false;
    lastFaultedCount_ = faultedCount;
    if (faultedCount > 0) {
      // Consecutive failing runs give back-offs of 1, 2, 4 … 64, then 120 s. The wait is the
      // larger of that and Retry-After capped at 120 s: with a 4 s back-off, Retry-After 30 s
      // waits 30 s and Retry-After 300 s waits 120 s.
      backoff_ =
          backoff_ == platform::Duration::zero() ? kFirstBackoff : std::min(backoff_ * 2, kTickInterval);
      auto wait =
          std::max(backoff_, std::min(retryAfter.value_or(platform::Duration::zero()), kTickInterval));
      nextRunAllowed_ = platform::now() + wait;
    } else {
      backoff_ = platform::Duration::zero();
      // A default time point lies in the past, so the next callWorker runs at once.
      nextRunAllowed_ = {};
    }
  }
  idleChanged_.notify_all();
  // Next run: at once when the store may hold more or more arrived, after the back-off when
  // this run failed (callWorker waits for it).
  sqsActionQueue_->async([self = shared_from_this()] { self->callWorker(); });
}

std::size_t VxSQS::storedCount() {
  auto stored = requestStore_->count();
  std::lock_guard lock(mutex_);
  // A failed count is taken as 0, so only in-memory records are counted then.
  return (stored ? stored.value() : 0) + unsaved_.size();
}

bool VxSQS::waitUntilIdle(std::chrono::milliseconds timeout) { return waitUntilSettled(timeout, true); }

bool VxSQS::waitUntilDelivered(std::chrono::milliseconds timeout) { return waitUntilSettled(timeout, false); }

bool VxSQS::waitUntilSettled(std::chrono::milliseconds timeout, bool failedCountAsSettled) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    bool quiet = !runInFlight_ && pendingStores_ == 0;
    if (quiet) {
      // In idle mode, up to lastFaultedCount_ stored requests are accepted as waiting for their
      // retry.
      auto waitingForRetry = failedCountAsSettled ? lastFaultedCount_ : 0;
      // Unlocked because storedCount takes mutex_ itself; the state is checked again after
      // relocking, since it may have changed meanwhile.
      lock.unlock();
      bool drained = storedCount() <= waitingForRetry;
      lock.lock();
      if (drained && !runInFlight_ && pendingStores_ == 0) return true;
    }
    // Waits in slices of at most 20 ms, because store contents can change without a notification.
    // False is returned only after a timed-out wait that ends past the deadline.
    auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    if (idleChanged_.wait_until(lock, slice) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
}

}  // namespace pulsegram
