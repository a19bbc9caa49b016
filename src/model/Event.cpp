#include "model/Event.h"

#include <utility>

#include "model/DateViewModel.h"
#include "platform/Clock.h"
#include "platform/Uuid.h"
#include "support/Utf8.h"

namespace pulsegram {

Event::Event(std::string_view name)
    : eventId_(platform::newUuidString()), name_(repairUtf8(name)), loggedAtTime_(platform::now()) {}

Event Event::make(std::string_view name) { return Event(name); }

Expected<Event, AttributeDataTypeError> Event::make(std::string_view name, const Parameters& parameters) {
  Event event(name);
  std::vector<EventParameter> typed;
  typed.reserve(parameters.size());
  for (const auto& [key, value] : parameters) {
    auto attributeValue = AttributeValue::make(value);
    if (!attributeValue) return attributeValue.error();
    typed.emplace_back(key, std::move(attributeValue).value());
  }
  event.parameters_ = std::move(typed);
  return event;
}

nlohmann::json Event::params() const {
  nlohmann::json dictionary = {
      {"eventId", eventId_},
      {"name", name_},
      {"loggedAtTime", DateViewModel(loggedAtTime_).isoString()},
  };
  if (parameters_) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& parameter : *parameters_) list.push_back(parameter.params());
    dictionary["parameters"] = std::move(list);
  }
  return dictionary;
}

}  // namespace pulsegram
