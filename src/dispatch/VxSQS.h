#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "dispatch/VxRequestStoreAndForwardBuffer.h"
#include "dispatch/VxSQSTask.h"
#include "dispatch/VxSQSTaskImplementation.h"
#include "dispatch/VxSQSWorker.h"
#include "platform/DispatchQueue.h"
#include "support/VxError.h"

namespace pulsegram {

/// The store-and-forward queue every server request passes through. `enqueue` freezes a request
/// on the caller's thread and returns; storing it and sending it happen on the action queue.
/// A run takes the oldest stored requests (at most `kBatchLimit`), sends them through the worker
/// and deletes the delivered ones; the others stay stored and are sent again.
///
/// Runs start on enqueue, every 120 seconds, and right after a run when more is stored or
/// more was enqueued meanwhile. After a run with a failed request the next run waits: back-off
/// from 1 s, doubling up to the 120 s tick (or a server's Retry-After, up to the same cap),
/// reset by a run without failures. Thread-safe.
class VxSQS : public std::enable_shared_from_this<VxSQS> {
 public:
  static constexpr std::size_t kBatchLimit = 100;
  static constexpr platform::Duration kTickInterval = std::chrono::seconds(120);
  static constexpr platform::Duration kTickTolerance = std::chrono::milliseconds(100);
  static constexpr platform::Duration kFirstBackoff = std::chrono::seconds(1);

  /// The process-wide queue over the shared store and the HTTP worker.
  static VxSQS& shared();

  /// A queue over `requestStore` that sends through `worker`; its timer starts at once.
  static std::shared_ptr<VxSQS> create(std::shared_ptr<VxSQSWorker> worker,
                                       std::shared_ptr<VxRequestStoreAndForwardBuffer> requestStore);
  ~VxSQS();

  /// Freezes `task` and hands it to the action queue. Fails at once, storing nothing, when the
  /// task's parameters can't be written as JSON.
  std::optional<ClientError> enqueue(const VxSQSTask& task, bool executeNow);

  /// Waits (real time) until no run is in flight and nothing deliverable is stored: the store is
  /// empty, or what it holds failed in the last run and waits for its retry. Returns whether
  /// that happened before `timeout`.
  bool waitUntilIdle(std::chrono::milliseconds timeout);

  /// Waits (real time) until no run is in flight and nothing is stored: every request handed
  /// over has been delivered. Returns whether that happened before `timeout`.
  bool waitUntilDelivered(std::chrono::milliseconds timeout);

  /// Number of stored requests.
  std::size_t storedCount();

  VxSQS(const VxSQS&) = delete;
  VxSQS& operator=(const VxSQS&) = delete;

 private:
  VxSQS(std::shared_ptr<VxSQSWorker> worker, std::shared_ptr<VxRequestStoreAndForwardBuffer> requestStore);
  void timerDispatch();
  void callWorker();
  void completeRun(const std::vector<VxSQSTaskImplementation::Pointer>& batch,
                   const platform::Task<VxWorkerResponse>& outcome);
  std::vector<VxSQSTaskImplementation::Pointer> loadBatch();
  bool waitUntilSettled(std::chrono::milliseconds timeout, bool failedCountAsSettled);
  void store(const VxSQSTaskImplementation::Pointer& record);
  void retryUnsaved();

  const std::shared_ptr<VxSQSWorker> worker_;
  const std::shared_ptr<VxRequestStoreAndForwardBuffer> requestStore_;
  const std::shared_ptr<platform::DispatchQueue> sqsActionQueue_;
  std::unique_ptr<platform::RepeatingTimer> timer_;

  std::mutex mutex_;  // guards every field below
  std::condition_variable idleChanged_;
  bool isSuspended_ = false;
  bool runInFlight_ = false;
  bool callPending_ = false;          // a call arrived while a run was in flight
  std::size_t lastFaultedCount_ = 0;  // requests the last run could not deliver
  std::size_t pendingStores_ = 0;     // enqueued requests not yet written to the store
  platform::Duration backoff_{};      // zero: no back-off in force
  platform::TimePoint nextRunAllowed_{};
  std::function<void()> cancelWake_;
  // Requests the store failed to take (a full disk, a broken file): kept here, sent like stored
  // ones and written to the store as soon as it takes them again, so a bad write loses nothing.
  std::vector<VxSQSTaskImplementation::Pointer> unsaved_;
  bool reportedUnsaved_ = false;
};

}  // namespace pulsegram
