#pragma once

#include <memory>
#include <optional>

#include "dispatch/FrozenRequest.h"
#include "dispatch/ServerResponse.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/Task.h"

namespace pulsegram {

/// What sending one stored request came to.
struct DeliveryOutcome {
  /// Delivered: the server took it (2xx), or refused it for good (another 4xx with a JSON body,
  /// logged remotely); its row goes. Otherwise it stays stored and is sent again.
  bool delivered = false;
  /// Why it must be sent again (when not delivered).
  std::optional<platform::Error> error;
  /// The server's answer, when there was one.
  std::shared_ptr<const ServerResponse> response;
  /// How long the server asked the client to wait (Retry-After), when it did.
  std::optional<platform::Duration> retryAfter;
};

/// Sends one stored request at a time; the queue keeps several of them on the wire.
class DeliveryWorker {
 public:
  virtual ~DeliveryWorker() = default;
  /// Never faults: a failure is an answer that is not delivered.
  virtual platform::Task<DeliveryOutcome> send(FrozenRequest::Pointer request) = 0;
};

/// The worker that posts each request to its endpoint.
///
/// An answer counts as delivered when its status is 2xx, or another 4xx (the server refused
/// the request and sending it again can't help; that is logged remotely). 5xx, 408 and 429
/// answers and transport failures are not, so the request stays stored.
class HttpDeliveryWorker final : public DeliveryWorker {
 public:
  platform::Task<DeliveryOutcome> send(FrozenRequest::Pointer request) override;

  /// Whether an answer with this HTTP status must be sent again.
  static bool isRetryableStatus(long status);
};

}  // namespace pulsegram
