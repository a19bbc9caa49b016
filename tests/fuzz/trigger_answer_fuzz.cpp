// A server's answer to the trigger calls from arbitrary bytes: parsed as the transport parses a
// body, then as watch lists and as actions. Whatever the answer, parsing ends in a value or an
// error, and what it keeps is well-formed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "requests/TriggerServerCalls.h"
#include "support/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pulsegram;
  const auto parms = nlohmann::json::parse(data, data + size, nullptr, false);
  if (parms.is_discarded()) return 0;

  if (auto lists = FetchTriggerWatchEventsListResponse::make(parms)) {
    for (const auto* list : {&lists->surveyTriggerEvents, &lists->richPushTriggerEvents}) {
      for (const auto& event : *list) {
        if (!isValidUtf8(event.eventName) || !isValidUtf8(event.featureId)) std::abort();
      }
    }
  } else if (lists.error().kind() != ServerResultError::Kind::improperJSON) {
    std::abort();
  }

  if (auto actions = FetchActionsForTriggerEventResponse::make(parms)) {
    for (const auto& action : actions->triggerActions) {
      const auto dictionary = action.toDictionary();
      if (!dictionary.contains("actionType") || !dictionary.contains("forEventName")) std::abort();
      for (const auto& [key, value] : dictionary) {
        if (!isValidUtf8(value)) std::abort();
      }
      if (action.inAppPopUp && !nlohmann::json::parse(*action.inAppPopUp, nullptr, false).is_object()) {
        std::abort();
      }
    }
  } else if (actions.error().kind() != ServerResultError::Kind::improperJSON) {
    std::abort();
  }
  return 0;
}
