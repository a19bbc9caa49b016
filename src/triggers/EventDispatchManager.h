#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "model/Event.h"
#include "platform/DispatchQueue.h"

namespace pulsegram {

/// Collects logged events and hands whatever is pending to the request queue as one log-events
/// request. Every event asks for a flush right after it is added; events added before that
/// flush runs travel with it. Appends and flushes run one at a time, in submission order, on the
/// manager's serial queue. It also flushes when the application resigns or becomes active.
/// Thread-safe.
class EventDispatchManager {
 public:
  static constexpr std::size_t eventBatchCount = 1;

  static EventDispatchManager& shared();

  /// Adds `event` on the manager's queue and returns at once.
  void dispatch(Event event);

  /// Waits (real time) until every append and flush submitted before the call has run, so that
  /// every event logged before it is in the request queue. Returns whether that happened
  /// before `timeout`.
  bool waitUntilHandedOver(std::chrono::milliseconds timeout);

 private:
  EventDispatchManager();
  void dispatchAllNow();

  const std::shared_ptr<platform::DispatchQueue> eventsDispatchQueue_;
  std::vector<Event> eventsToDispatch_;  // touched only by items of eventsDispatchQueue_
};

}  // namespace pulsegram
