#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/AttributeValue.h"
#include "platform/Result.h"
#include "pulsegram/Date.h"
#include "pulsegram/Value.h"
#include "support/LibraryError.h"

namespace pulsegram {

/// One user attribute as set by the host: a new upper-case UUID as idempotency id, the attribute
/// name, the typed value and the moment it was set. Immutable: safe to copy and share between
/// threads.
class UserAttributeModel {
 public:
  /// Keeps the name (ill-formed UTF-8 repaired) and types `value` (see `AttributeValue::make`);
  /// fails with `AttributeDataTypeError::invalidValueType` when the value cannot be typed.
  static Result<UserAttributeModel, AttributeDataTypeError> make(std::string_view attributeName,
                                                                 const Value& value);

  const std::string& idempotencyId() const { return idempotencyId_; }
  const std::string& attributeName() const { return attributeName_; }
  const AttributeValue& value() const { return value_; }
  Date loggedAtTime() const { return loggedAtTime_; }

  /// {"loggedAtTime" (ISO-8601 UTC text), "name", "dataType", and one of "stringValue",
  /// "numberValue", "booleanValue"}. The idempotency id is not part of it.
  nlohmann::json params() const;

 private:
  UserAttributeModel(std::string idempotencyId, std::string attributeName, Date loggedAtTime,
                     AttributeValue value);

  std::string idempotencyId_;
  std::string attributeName_;
  Date loggedAtTime_;
  AttributeValue value_;
};

}  // namespace pulsegram
