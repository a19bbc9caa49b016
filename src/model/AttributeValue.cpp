/*
 * Turns a host-supplied value into one typed attribute value, rebuilds one from its stored parts,
 * writes it into a JSON object, and maps each data type to and from its wire name through one
 * four-entry table. `make` and `restore` each set exactly one of the three optional fields, which
 * is what lets `addTo` write a single value key.
 */
#include "model/AttributeValue.h"

#include <array>
#include <cmath>
#include <utility>

#include "model/DateViewModel.h"
#include "support/Utf8.h"

namespace pulsegram {
namespace {

using Type = AttributeValue::ServerAttributeValueType;

constexpr std::array<std::pair<Type, std::string_view>, 4> kRawValues{{
    {Type::string, "String"},
    {Type::date, "Date"},
    {Type::number, "Number"},
    {Type::boolean, "Boolean"},
}};

}  // namespace

Result<AttributeValue, AttributeDataTypeError> AttributeValue::make(const Value& value) {
  // Accessors are tried in this order and the first that yields something decides the type; for
  // example text "abc" gives type string, so `addTo` writes
  // {"dataType":"String","stringValue":"abc"}.
  if (const std::string* text = value.text()) {
    AttributeValue typed(Type::string);
    typed.stringValue_ = repairUtf8(*text);
    return typed;
  }
  if (const auto date = value.date()) {
    AttributeValue typed(Type::date);
    // A date is kept as its ISO text in the string field, with no number, so a date and a string
    // differ only in type.
    typed.stringValue_ = DateViewModel(*date).isoString();
    return typed;
  }
  if (const auto flag = value.boolean()) {
    AttributeValue typed(Type::boolean);
    typed.booleanValue_ = *flag;
    return typed;
  }
  // A non-finite number has no JSON form; letting it through would make the whole request that
  // carries it unencodable, and the batch around it would be lost.
  if (const auto number = value.number(); number && std::isfinite(*number)) {
    AttributeValue typed(Type::number);
    typed.numberValue_ = *number;
    return typed;
  }
  return AttributeDataTypeError::invalidValueType;
}

std::optional<AttributeValue> AttributeValue::restore(ServerAttributeValueType type,
                                                      std::optional<std::string> text,
                                                      std::optional<double> number,
                                                      std::optional<bool> flag) {
  AttributeValue typed(type);
  switch (type) {
    case Type::string:
    case Type::date:
      // Date text is taken back as kept, not reparsed; only its UTF-8 is repaired.
      if (!text) return std::nullopt;
      typed.stringValue_ = repairUtf8(*text);
      break;
    case Type::number:
      if (!number || !std::isfinite(*number)) return std::nullopt;
      typed.numberValue_ = number;
      break;
    case Type::boolean:
      if (!flag) return std::nullopt;
      typed.booleanValue_ = flag;
      break;
    // Only reached for a type value outside the four enumerators.
    default: return std::nullopt;
  }
  return typed;
}

void AttributeValue::addTo(nlohmann::json& dictionary) const {
  dictionary["dataType"] = rawValue(valueType_);
  if (stringValue_) dictionary["stringValue"] = *stringValue_;
  if (numberValue_) dictionary["numberValue"] = *numberValue_;
  if (booleanValue_) dictionary["booleanValue"] = *booleanValue_;
}

std::string_view rawValue(AttributeValue::ServerAttributeValueType type) {
  for (const auto& [candidate, raw] : kRawValues) {
    if (candidate == type) return raw;
  }
  return {};
}

std::optional<AttributeValue::ServerAttributeValueType> serverAttributeValueTypeFromRawValue(
    std::string_view text) {
  for (const auto& [type, raw] : kRawValues) {
    if (raw == text) return type;
  }
  return std::nullopt;
}

}  // namespace pulsegram
