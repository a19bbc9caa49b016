#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Result.h"
#include "pulsegram/Value.h"
#include "support/LibraryError.h"

namespace pulsegram {

/// A typed event parameter or user attribute value: exactly one of text, number or boolean, and
/// the data type the server is told. Made only by `make`; immutable afterwards, so it may be
/// copied and shared between threads.
class AttributeValue {
 public:
  enum class ServerAttributeValueType { string, date, number, boolean };

  /// Types `value`, the first rule that matches winning: text (ill-formed UTF-8 repaired) gives
  /// `string`; a date gives `date` with its ISO-8601 UTC text; a boolean gives `boolean`; a finite
  /// integer or floating-point number gives `number` as a double. Anything else (null, arrays,
  /// dictionaries, other objects, NaN and infinities, which JSON cannot carry, and dates outside
  /// years 1 to 9999, which would be sent wrong) fails with
  /// `AttributeDataTypeError::invalidValueType`.
  static Result<AttributeValue, AttributeDataTypeError> make(const Value& value);

  /// A value typed earlier, as its parts were kept (see `valueType` and the three values);
  /// nothing when the parts don't fit the type (text for string and date, a finite number for
  /// number, a boolean for boolean).
  static std::optional<AttributeValue> restore(ServerAttributeValueType type, std::optional<std::string> text,
                                               std::optional<double> number, std::optional<bool> flag);

  ServerAttributeValueType valueType() const { return valueType_; }
  const std::optional<std::string>& stringValue() const { return stringValue_; }
  std::optional<double> numberValue() const { return numberValue_; }
  std::optional<bool> booleanValue() const { return booleanValue_; }

  /// Adds "dataType" and the one value key ("stringValue", "numberValue" or "booleanValue") to
  /// `dictionary`, a JSON object.
  void addTo(nlohmann::json& dictionary) const;

 private:
  explicit AttributeValue(ServerAttributeValueType valueType) : valueType_(valueType) {}

  ServerAttributeValueType valueType_;
  std::optional<std::string> stringValue_;
  std::optional<double> numberValue_;
  std::optional<bool> booleanValue_;
};

/// "String", "Date", "Number" or "Boolean".
std::string_view rawValue(AttributeValue::ServerAttributeValueType type);

/// The data type whose raw value is exactly `text` (case-sensitive), or nothing.
std::optional<AttributeValue::ServerAttributeValueType> serverAttributeValueTypeFromRawValue(
    std::string_view text);

}  // namespace pulsegram
