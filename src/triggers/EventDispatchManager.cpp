/*
 * Implements the event manager. dispatch writes each event as a record into the request queue's
 * intake. The intake's thread feeds those records back through a Batcher, which joins their
 * rendered JSON into one comma-separated list until a count or size limit is reached; take then
 * wraps them in a log-events request. Lifecycle notifications append a flush record, which makes
 * the batch go out even when it is empty.
 */
#include "triggers/EventDispatchManager.h"

#include "dispatch/RequestQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Print.h"
#include "requests/LogEventsTask.h"
#include "support/Logging.h"
#include "support/UserConsent.h"

namespace pulsegram {

/// Gathers events, as the intake hands them over, into one request at a time. Runs on the
/// intake's thread only.
class EventDispatchManager::Batcher final : public RecordBatcher {
 public:
  // Returns true when the payload is consumed, either joined to the batch or dropped because it
  // couldn't be rendered; false leaves the batch untouched and the event unadded.
  bool add(std::span<const std::byte> payload) override {
    rendered_.clear();
    if (!writer_.append(payload, rendered_)) {
      RemoteLogger::appError.log("Dropped a logged event whose record could not be read back.");
      return true;
    }
    // The first event always joins, however large. After it, the 1001st event is refused, and so
    // is one whose text plus its comma would pass the body limit less the envelope allowance.
    if (count_ > 0 &&
        (count_ >= kMaxEventsPerRequest ||
         events_.size() + rendered_.size() + 1 > kMaxBodyBytes - LogEventsTask::kEnvelopeAllowance)) {
      return false;
    }
    if (count_ > 0) events_ += ',';
    events_ += rendered_;
    ++count_;
    return true;
  }

  std::optional<FrozenRequest::Pointer> take(bool evenIfEmpty) override {
    if (count_ == 0 && !evenIfEmpty) return std::nullopt;
    // State is reset before the request is built, so a batch whose request can't be made is not
    // kept.
    auto task = LogEventsTask::fromRenderedEvents(events_);
    events_.clear();
    count_ = 0;
    auto made = FrozenRequest::make(task);
    if (auto* record = std::get_if<FrozenRequest::Pointer>(&made)) return *record;
    platform::print("Could not dispatch events.");
    return std::nullopt;
  }

 private:
  Event::RecordWriter writer_;
  std::string rendered_;  // the event being added
  std::string events_;    // the events taken so far, as JSON texts separated by commas
  std::size_t count_ = 0;
};

EventDispatchManager& EventDispatchManager::shared() {
  static auto* instance = new EventDispatchManager;
  return *instance;
}

EventDispatchManager::EventDispatchManager() {
  // Each batcher the queue asks for comes fresh from this factory.
  RequestQueue::shared().setBatcherFactory([] { return std::make_shared<Batcher>(); });
  auto& center = platform::NotificationCenter::defaultCenter();
  for (const char* name : {platform::Application::willResignActiveNotification,
                           platform::Application::didBecomeActiveNotification}) {
    center.addObserver(name, nullptr, nullptr, [this](const platform::Notification&) { dispatchAllNow(); });
  }
}

bool EventDispatchManager::dispatch(const Event& event) {
  auto admitted = UserConsent::shared().admit("events");
  if (!admitted) return false;
  RequestQueue::shared().intake().append(IntakeRecordKind::event, event.recordSize(),
                                         [&](std::byte* out) { event.writeRecord(out); });
  return true;
}

void EventDispatchManager::dispatchAllNow() {
  // A lifecycle change while denied has nothing to close, and nothing to say about it.
  auto admitted = UserConsent::shared().admit({});
  if (admitted) RequestQueue::shared().intake().append(IntakeRecordKind::flush, {});
}

bool EventDispatchManager::waitUntilHandedOver(std::chrono::milliseconds timeout) {
  return RequestQueue::shared().intake().waitUntilConsumed(std::chrono::steady_clock::now() + timeout);
}

}  // namespace pulsegram
