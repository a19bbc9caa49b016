#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "model/AttributeValue.h"

namespace pulsegram {

/// One typed parameter of an event. Immutable: safe to copy and share between threads.
class EventParameter {
 public:
  /// Keeps the key, with ill-formed UTF-8 repaired, and the typed value.
  EventParameter(std::string_view attributeName, AttributeValue value);

  const std::string& attributeName() const { return attributeName_; }
  const AttributeValue& value() const { return value_; }

  /// {"attributeName", "dataType", and one of "stringValue", "numberValue", "booleanValue"}.
  nlohmann::json params() const;

 private:
  std::string attributeName_;
  AttributeValue value_;
};

}  // namespace pulsegram
