/*
 * Holds one event parameter's repaired key and typed value, and builds its dictionary by letting
 * the value add its own keys after attributeName.
 */
#include "model/EventParameter.h"

#include <utility>

#include "support/Utf8.h"

namespace pulsegram {

EventParameter::EventParameter(std::string_view attributeName, AttributeValue value)
    : attributeName_(repairUtf8(attributeName)), value_(std::move(value)) {}

nlohmann::json EventParameter::params() const {
  nlohmann::json dictionary = {{"attributeName", attributeName_}};
  value_.addTo(dictionary);
  return dictionary;
}

}  // namespace pulsegram
