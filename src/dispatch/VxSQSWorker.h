#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dispatch/ServerResponse.h"
#include "dispatch/VxSQSTaskImplementation.h"
#include "platform/DispatchQueue.h"
#include "platform/Task.h"

namespace pulsegram {

/// What one worker run found: the requests that must be sent again, each with its error, and
/// the delivered ones with their answers, both in the order the answers arrived.
struct VxWorkerResponse {
  std::vector<std::pair<VxSQSTaskImplementation::Pointer, platform::Error>> faultedRequests;
  std::vector<std::pair<VxSQSTaskImplementation::Pointer, std::shared_ptr<const ServerResponse>>> result;
  /// The longest Retry-After a faulted answer asked for.
  std::optional<platform::Duration> retryAfter;
};

/// Sends a batch of stored requests and reports which were delivered.
class VxSQSWorker {
 public:
  virtual ~VxSQSWorker() = default;
  /// Never faults: a request that fails is listed in `faultedRequests`.
  virtual platform::Task<VxWorkerResponse> execute(
      std::vector<VxSQSTaskImplementation::Pointer> requests) = 0;
};

/// The worker that posts each request to its endpoint.
class VxRESTfulWorker final : public VxSQSWorker {
 public:
  platform::Task<VxWorkerResponse> execute(std::vector<VxSQSTaskImplementation::Pointer> requests) override;
};

/// One run over one batch: keeps at most `kMaxInFlight` requests on the wire, records each
/// answer on its own serial queue, and completes when every request has answered.
///
/// An answer counts as delivered when its status is 2xx, or another 4xx (the server refused
/// the request and sending it again can't help; that is logged remotely). 5xx, 408 and 429
/// answers and transport failures count as faulted, so the request stays stored.
class VxRESTfulWorkerTaskCompletionSource
    : public std::enable_shared_from_this<VxRESTfulWorkerTaskCompletionSource> {
 public:
  static constexpr std::size_t kMaxInFlight = 8;

  static std::shared_ptr<VxRESTfulWorkerTaskCompletionSource> create(
      std::vector<VxSQSTaskImplementation::Pointer> requests);

  /// Starts the run (call once).
  platform::Task<VxWorkerResponse> execute();

  /// Whether an answer with this HTTP status must be sent again.
  static bool isRetryableStatus(long status);

 private:
  explicit VxRESTfulWorkerTaskCompletionSource(std::vector<VxSQSTaskImplementation::Pointer> requests);
  void send(std::size_t index);
  void record(std::size_t index, const platform::Task<std::shared_ptr<const ServerResponse>>& answer);

  const std::vector<VxSQSTaskImplementation::Pointer> requests_;
  const std::shared_ptr<platform::DispatchQueue> dispatchQueue_;
  platform::TaskCompletionSource<VxWorkerResponse> done_;
  // Touched only by items of dispatchQueue_ (and by execute() before the first send).
  VxWorkerResponse response_;
  std::size_t nextToSend_ = 0;
  std::size_t answered_ = 0;
};

}  // namespace pulsegram
