#include "triggers/EventDispatchManager.h"

#include <future>

#include "dispatch/VxSQS.h"
#include "platform/NotificationCenter.h"
#include "platform/Print.h"
#include "requests/LogEventsTask.h"

namespace pulsegram {

EventDispatchManager& EventDispatchManager::shared() {
  static auto* instance = new EventDispatchManager;
  return *instance;
}

// The queue is serial (not concurrent) so that the pending list needs no lock of its own and
// every append and flush takes effect in the order it was submitted.
EventDispatchManager::EventDispatchManager()
    : eventsDispatchQueue_(platform::DispatchQueue::create("Pulsegram SQS Action Queue")) {
  auto& center = platform::NotificationCenter::defaultCenter();
  for (const char* name : {platform::Application::willResignActiveNotification,
                           platform::Application::didBecomeActiveNotification}) {
    center.addObserver(name, nullptr, nullptr, [this](const platform::Notification&) { dispatchAllNow(); });
  }
}

void EventDispatchManager::dispatch(Event event) {
  eventsDispatchQueue_->async([this, event = std::move(event)]() mutable {
    eventsToDispatch_.push_back(std::move(event));
    if (eventsToDispatch_.size() >= eventBatchCount) dispatchAllNow();
  });
}

void EventDispatchManager::dispatchAllNow() {
  eventsDispatchQueue_->async([this] {
    LogEventsTask task(std::move(eventsToDispatch_));
    eventsToDispatch_.clear();
    if (VxSQS::shared().enqueue(task, true)) platform::print("Could not dispatch events.");
  });
}

bool EventDispatchManager::waitUntilHandedOver(std::chrono::milliseconds timeout) {
  // Flushes are queued behind the appends that asked for them, so once this marker has run
  // twice (behind the appends, then behind the flushes they queued) everything is handed over.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int pass = 0; pass < 2; ++pass) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    eventsDispatchQueue_->async([done] { done->set_value(); });
    if (finished.wait_until(deadline) != std::future_status::ready) return false;
  }
  return true;
}

}  // namespace pulsegram
