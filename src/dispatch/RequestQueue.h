#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatch/Backoff.h"
#include "dispatch/DeliveryWorker.h"
#include "dispatch/FrozenRequest.h"
#include "dispatch/JournalTakeover.h"
#include "dispatch/QueuedRequest.h"
#include "dispatch/RequestIntake.h"
#include "dispatch/RequestStore.h"
#include "platform/DispatchQueue.h"
#include "platform/Journal.h"
#include "platform/Result.h"
#include "support/LibraryError.h"

namespace pulsegram {

/// The store-and-forward queue every server request passes through.
///
/// In: `enqueue` freezes a request on the caller's thread and appends it to the intake (durable
/// on return); the intake's thread stores it, with logged events batched into requests, and
/// starts sending.
///
/// Out: a window of at most `kMaxInFlight` requests is kept on the wire, oldest stored first. As
/// each answer arrives, a delivered request's row is deleted (deletes that arrive together go in
/// one transaction; a request known to be delivered is never sent again by this process, even
/// while its row can't be deleted), and the window is filled again, so one slow answer holds up
/// nothing else. After a failed request no new request goes out until a back-off has passed:
/// from 1 s, doubling up to the 120 s tick (or the server's Retry-After, up to the same cap),
/// reset once a request sent after the last failure is delivered. A 120 s tick also fills the
/// window. Stored requests are capped (`setStorageLimit`): the oldest go first, and say so in
/// the remote log. Requests the store can't take are kept in memory (capped too), sent like
/// stored ones and stored once the store takes writes again.
///
/// Thread-safe. Everything after the intake runs on the action queue (serial).
class RequestQueue : public std::enable_shared_from_this<RequestQueue> {
 public:
  static constexpr std::size_t kMaxInFlight = 8;
  static constexpr platform::Duration kTickInterval = std::chrono::seconds(120);
  static constexpr platform::Duration kTickTolerance = std::chrono::milliseconds(100);
  static constexpr platform::Duration kFirstBackoff = Backoff::kFirst;
  static constexpr std::uint64_t kDefaultStorageLimit = 100 * 1024 * 1024;
  /// Requests kept in memory because the store failed to take them, at most (bytes of body).
  static constexpr std::size_t kUnsavedLimit = 8 * 1024 * 1024;

  /// The process-wide queue over the shared store, with a journal of its own under the data
  /// directory's "Journal" folder; it takes over the journals and requests of processes that
  /// ended there.
  static RequestQueue& shared();
  /// The process-wide queue if something made it already, else null.
  static RequestQueue* sharedIfMade();

  /// A queue for one process of several on `journalRoot`: a journal of its own in it, its rows
  /// owned by that journal's id, and the takeover of what ended processes left.
  static std::shared_ptr<RequestQueue> createSharing(std::shared_ptr<DeliveryWorker> worker,
                                                     std::shared_ptr<Store> store,
                                                     const std::filesystem::path& journalRoot);

  /// A queue over `requestStore` that sends through `worker`, with `journal` in front of it (or,
  /// without one, an intake in memory); its timer starts at once.
  static std::shared_ptr<RequestQueue> create(std::shared_ptr<DeliveryWorker> worker,
                                              std::shared_ptr<RequestStore> requestStore,
                                              std::shared_ptr<platform::Journal> journal = nullptr);
  ~RequestQueue();

  /// Freezes `task` and appends it to the intake. Fails at once, storing nothing, when the
  /// task's parameters are not a dictionary.
  Result<std::monostate, ClientError> enqueue(const QueuedRequest& task, bool executeNow);

  /// Where logged events enter the queue.
  RequestIntake& intake() { return *intake_; }

  /// How event records become requests, for this process's journal and for those it takes over.
  void setBatcherFactory(std::function<std::shared_ptr<RecordBatcher>()> factory);

  /// Caps the bytes of stored requests of every queue that has no cap of its own (initially
  /// `kDefaultStorageLimit`); takes effect with the next store.
  static void setDefaultStorageLimit(std::uint64_t bytes);
  /// Caps the bytes of stored requests of this queue; takes effect with the next store.
  void setStorageLimit(std::uint64_t bytes);

  /// Fills the window now (unless backing off).
  void sendNow();

  /// Waits (real time) until everything handed over before the call is stored and every
  /// stored request has been delivered. Starts sending at once. Returns whether that happened
  /// before `deadline`.
  [[nodiscard]] bool flush(std::chrono::steady_clock::time_point deadline);

  /// Waits (real time) until the intake has stored what it was given, nothing is on the wire,
  /// and nothing deliverable is stored: the store is empty, or it waits for a retry after a
  /// failure. Returns whether that happened before `timeout`.
  [[nodiscard]] bool waitUntilIdle(std::chrono::milliseconds timeout);

  /// As `waitUntilIdle`, but only once nothing is stored at all.
  [[nodiscard]] bool waitUntilDelivered(std::chrono::milliseconds timeout);

  /// Deletes everything handed over and not yet delivered, from memory and from the files: the
  /// journal's records (overwritten), what ended processes left, every stored request of every
  /// process, then the store is rewritten so that no deleted body can be read back from it.
  /// What is on the wire may still complete. For a consent that was withdrawn: call once
  /// nothing more is being appended. Returns whether all of it was done before `deadline`.
  [[nodiscard]] bool discardUndelivered(std::chrono::steady_clock::time_point deadline);

  /// Stops for good: no request goes out any more, the timer and the intake's thread end, what
  /// is on the wire is abandoned (it stays stored for a later run) and the rows of delivered
  /// requests are deleted. Later requests stay in the journal for a later run. Returns whether
  /// all of that finished before `deadline`. For the library's shutdown, from a host thread.
  [[nodiscard]] bool shutdown(std::chrono::steady_clock::time_point deadline);

  /// Number of requests stored or held in memory.
  std::size_t storedCount();

  /// Number of requests on the wire.
  std::size_t inFlightCount();

  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

 private:
  RequestQueue(std::shared_ptr<DeliveryWorker> worker, std::shared_ptr<RequestStore> requestStore);
  void start(std::shared_ptr<platform::Journal> journal, std::optional<platform::HeldJournal> own);

  // The intake's thread (or the takeover's intakes): stores what journal `journal` (or memory)
  // hands over.
  [[nodiscard]] bool store(const RequestIntake::Batch& batch, const std::string& journal);
  void keepUnsaved(const std::vector<FrozenRequest::Pointer>& requests);

  // The action queue (serial): everything that decides what goes on the wire.
  /// Fills the window from the store and from memory, unless backing off.
  void pump();
  /// The one place answers arrive: frees the request's place, updates the back-off, refills.
  void onAnswer(const FrozenRequest::Pointer& request, const DeliveryOutcome& answer, std::uint64_t epoch);
  /// Deletes the rows of every request delivered since it last ran, in one transaction.
  void deleteDelivered();
  /// Stores requests held in memory once the store takes writes again.
  void retryUnsaved();

  // Either of the two above (the store and mutex_ keep them apart).
  void enforceStorageLimit(std::uint64_t addedBytes);
  /// Schedules a pump at the end of the back-off; with mutex_ held.
  void armWake();

  // Any thread but the two above: the waits behind flush and the tests.
  /// Requests stored or held in memory and not known to be delivered; none when the store
  /// can't be read.
  std::optional<std::size_t> countWaiting();
  [[nodiscard]] bool waitUntilSettled(std::chrono::steady_clock::time_point deadline,
                                      bool retriesCountAsSettled);
  /// Everything handed over before the call is stored, and what ended processes left is taken over.
  [[nodiscard]] bool waitUntilTaken(std::chrono::steady_clock::time_point deadline);

  const std::shared_ptr<DeliveryWorker> worker_;
  const std::shared_ptr<RequestStore> requestStore_;
  const std::shared_ptr<platform::DispatchQueue> actionQueue_;
  std::unique_ptr<platform::RepeatingTimer> timer_;
  std::unique_ptr<RequestIntake> intake_;
  std::optional<platform::HeldJournal> ownJournal_;  // shared queues: this process's journal, locked
  std::string journalId_;                            // its id; "" for a queue on one journal alone
  std::unique_ptr<JournalTakeover> takeover_;        // shared queues only

  // Held while delivered rows are deleted and the deleted ids forgotten, so that a count of
  // stored rows less the delivered ids never counts a request twice or not at all. Taken
  // before mutex_.
  std::mutex deleteMutex_;
  std::mutex mutex_;  // guards every field below
  std::condition_variable changed_;
  std::map<std::string, std::uint64_t> inFlight_;  // idempotencyId -> failure epoch when sent
  std::set<std::string> delivered_;                // delivered; their rows not yet deleted
  bool deleteScheduled_ = false;
  bool reportedDeleteFailure_ = false;
  bool reportedReadFailure_ = false;
  bool reportedStoreFailure_ = false;
  std::uint64_t failureEpoch_ = 0;  // counts failures, so a success can tell whether it came after the last
  platform::Duration backoff_{};    // zero: no back-off in force
  platform::TimePoint nextSendAllowed_{};
  std::function<void()> cancelWake_;
  std::optional<std::uint64_t> storageLimit_;  // none: the default
  std::optional<std::uint64_t> storedBytes_;   // an upper bound; measured again when it passes the limit
  // Requests the store failed to take, oldest first: sent like stored ones and stored as soon as
  // the store takes writes again.
  std::vector<FrozenRequest::Pointer> unsaved_;
  std::size_t unsavedBytes_ = 0;
  bool checkpointDue_ = false;
  bool stopped_ = false;  // shut down: nothing goes out any more
};

}  // namespace pulsegram
