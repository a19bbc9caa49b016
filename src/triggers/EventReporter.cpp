/*
 * Turns a named event with optional parameters into an Event. log serves host events after a
 * configuration check and a 40-grapheme name cut, and hands them to the batching manager. logNow
 * queues the library's own events as a single-event request. Both then let the trigger manager see
 * the name.
 */
#include "triggers/EventReporter.h"

#include "dispatch/RequestQueue.h"
#include "model/Event.h"
#include "platform/Print.h"
#include "requests/LogEventsTask.h"
#include "store/ClientRecordView.h"
#include "support/Utf8.h"
#include "triggers/EventDispatchManager.h"
#include "triggers/TriggerEventManager.h"

namespace pulsegram {

void EventReporter::log(const std::string& rawName, const std::optional<Parameters>& parameters) {
  if (!ClientRecordView::shared().hasClient()) {
    platform::print("Call configure before logging events.");
    return;
  }
  const auto name = repairUtf8(rawName);
  bool wasCut = false;
  auto cut = cutToGraphemes(name, kEventNameLimit, wasCut);
  // The warning quotes the full repaired name, not the cut one.
  if (wasCut) platform::print("Event name '" + name + "' should be less than 40 characters.");
  auto event = parameters ? Event::make(cut, *parameters) : Event::make(cut);
  if (!event) {
    platform::print("Invalid Event Attribute Value Type Execption");
    return;
  }
  // When consent refuses the event, trigger handling is skipped too; logNow has no such check.
  if (!EventDispatchManager::shared().dispatch(*event)) return;
  TriggerEventManager::shared().handle(name);  // the name as given, uncut
}

void EventReporter::logNow(const std::string& rawName, const std::optional<Parameters>& parameters) {
  const auto name = repairUtf8(rawName);
  auto event = parameters ? Event::make(name, *parameters) : Event::make(name);
  if (!event) {
    platform::print("Invalid Event Attribute Value Type Execption");
    return;
  }
  if (!RequestQueue::shared().enqueue(LogEventsTask({std::move(*event)}), true)) {
    platform::print("Could not dispatch events.");
  }
  TriggerEventManager::shared().handle(name);
}

}  // namespace pulsegram
