#include "interface/CArguments.h"

#include <chrono>
#include <cstdint>
#include <cstring>

namespace pulsegram::cinterface {
namespace {

// What a list may still spend on nesting and entries while it is read.
struct Budget {
  int depthLeft = PULSEGRAM_MAX_DICTIONARY_DEPTH;
  std::size_t entriesLeft = PULSEGRAM_MAX_DICTIONARY_ENTRIES;
};

bool validList(const void* entries, std::size_t count) { return entries != nullptr || count == 0; }

std::optional<Value> readValue(const pulsegram_value& value, Admit admit, Budget& budget);

// The entries of one list (or dictionary) at the depth the budget is at.
std::optional<Parameters> readEntries(const pulsegram_parameter* entries, std::size_t count, Admit admit,
                                      Budget& budget) {
  if (!validList(entries, count) || budget.depthLeft <= 0 || count > budget.entriesLeft) return std::nullopt;
  budget.entriesLeft -= count;
  --budget.depthLeft;
  Parameters parameters;
  parameters.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto key = readText(entries[i].key).required();
    if (!key) return std::nullopt;
    auto value = readValue(entries[i].value, admit, budget);
    if (!value) return std::nullopt;
    parameters.emplace_back(std::string(*key), std::move(*value));
  }
  ++budget.depthLeft;
  return parameters;
}

std::optional<Value> readValue(const pulsegram_value& value, Admit admit, Budget& budget) {
  switch (value.type) {
    case PULSEGRAM_VALUE_TEXT: {
      const auto text = readText(value.text).required();
      if (!text) return std::nullopt;
      return Value(std::string(*text));
    }
    case PULSEGRAM_VALUE_INTEGER: return Value(value.integer);
    case PULSEGRAM_VALUE_DOUBLE: return Value(value.number);
    case PULSEGRAM_VALUE_BOOLEAN: return Value(value.boolean != 0);
    // Out of years 1 to 9999 it stays a date that typing refuses, as a C++ date out of range.
    case PULSEGRAM_VALUE_DATE:
      return Value(
          std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(value.date_ms)));
    case PULSEGRAM_VALUE_DICTIONARY: {
      if (admit != Admit::scalarsAndNesting) return std::nullopt;
      auto entries = readEntries(value.dictionary.entries, value.dictionary.count, admit, budget);
      if (!entries) return std::nullopt;
      return Value(std::move(*entries));
    }
    default: return std::nullopt;
  }
}

}  // namespace

TextArgument readText(const char* data, std::size_t length) noexcept {
  TextArgument argument;
  if (length == PULSEGRAM_NUL_TERMINATED) {
    argument.valid = true;
    argument.present = data != nullptr;
    if (data != nullptr) argument.bytes = std::string_view(data, std::strlen(data));
    return argument;
  }
  // Beyond PTRDIFF_MAX no object fits: a negative count cast to size_t, or a garbage length.
  if (length > static_cast<std::size_t>(PTRDIFF_MAX)) return argument;
  if (data == nullptr) {
    argument.valid = length == 0;
    return argument;
  }
  argument.valid = true;
  argument.present = true;
  argument.bytes = std::string_view(data, length);
  return argument;
}

std::optional<Value> readValue(const pulsegram_value* value, Admit admit) {
  if (value == nullptr) return std::nullopt;
  Budget budget;
  return readValue(*value, admit, budget);
}

ParametersArgument readParameters(const pulsegram_parameter* entries, std::size_t count, Admit admit) {
  ParametersArgument argument;
  if (entries == nullptr && count == 0) {
    argument.valid = true;
    return argument;
  }
  Budget budget;
  argument.parameters = readEntries(entries, count, admit, budget);
  argument.valid = argument.parameters.has_value();
  return argument;
}

std::optional<host::BundleInfo> readBundleInfo(const pulsegram_parameter* entries, std::size_t count) {
  if (!validList(entries, count)) return std::nullopt;
  host::BundleInfo info;
  for (std::size_t i = 0; i < count; ++i) {
    const auto key = readText(entries[i].key).required();
    if (!key) return std::nullopt;
    const auto& value = entries[i].value;
    host::BundleValue held;
    switch (value.type) {
      case PULSEGRAM_VALUE_TEXT: {
        const auto text = readText(value.text).required();
        if (!text) return std::nullopt;
        held = std::string(*text);
        break;
      }
      case PULSEGRAM_VALUE_INTEGER: held = value.integer; break;
      case PULSEGRAM_VALUE_DOUBLE: held = value.number; break;
      case PULSEGRAM_VALUE_BOOLEAN: held = value.boolean != 0; break;
      default: return std::nullopt;  // dates and dictionaries have no bundle value
    }
    info.emplace(std::string(*key), std::move(held));
  }
  return info;
}

std::optional<UserAttribute> readUserAttribute(std::int32_t attribute) noexcept {
  switch (attribute) {
    case PULSEGRAM_USER_ATTRIBUTE_USER_ID: return UserAttribute::userId;
    case PULSEGRAM_USER_ATTRIBUTE_NAME: return UserAttribute::name;
    case PULSEGRAM_USER_ATTRIBUTE_EMAIL_ID: return UserAttribute::emailId;
    case PULSEGRAM_USER_ATTRIBUTE_MOBILE_NUMBER: return UserAttribute::mobileNumber;
    case PULSEGRAM_USER_ATTRIBUTE_DATE_OF_BIRTH: return UserAttribute::dateOfBirth;
    case PULSEGRAM_USER_ATTRIBUTE_GENDER: return UserAttribute::gender;
    case PULSEGRAM_USER_ATTRIBUTE_COUNTRY: return UserAttribute::country;
    case PULSEGRAM_USER_ATTRIBUTE_LANGUAGE: return UserAttribute::language;
    default: return std::nullopt;
  }
}

}  // namespace pulsegram::cinterface
