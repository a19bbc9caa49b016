#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/RequestIntake.h"
#include "model/Event.h"

namespace pulsegram {

/// Collects logged events into log-events requests. `dispatch` appends the event to the request
/// queue's intake (durable on return) and returns; the intake's thread hands the events back,
/// in order, to the manager's batcher, which gathers as many as are waiting, up to
/// `kMaxEventsPerRequest` events and `kMaxBodyBytes` of body, into one request. The manager
/// also flushes when the application resigns or becomes active: a flush sends what is gathered
/// at that point, or an empty request when nothing is. Thread-safe.
class EventDispatchManager {
 public:
  static constexpr std::size_t eventBatchCount = 1;
  static constexpr std::size_t kMaxEventsPerRequest = 1000;
  static constexpr std::size_t kMaxBodyBytes = 512 * 1024;

  static EventDispatchManager& shared();

  /// Hands `event` to the request queue and returns at once; false (printed once) when consent
  /// is denied and the event was not kept.
  bool dispatch(const Event& event);

  /// Waits (real time) until every event dispatched before the call is stored in the request
  /// queue. Returns whether that happened before `timeout`.
  [[nodiscard]] bool waitUntilHandedOver(std::chrono::milliseconds timeout);

 private:
  class Batcher;
  EventDispatchManager();
  void dispatchAllNow();
};

}  // namespace pulsegram
