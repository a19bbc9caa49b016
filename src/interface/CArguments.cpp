/*
 * Converts the parameter lists and values a C host passes into the library's C++ types, returning
 * nullopt for anything malformed. readParameters and readValue each start a fresh Budget and go
 * through appendEntry and readEntries, which recurse into nested dictionaries. Each list uses up
 * one nesting level and its own count of entries from a single total, so a cycle of dictionaries
 * or an over-wide tree stops at the header's limits. readBundleInfo reads a flat list under its
 * own type rules, and readUserAttribute maps C attribute codes to UserAttribute.
 */
#include "interface/CArguments.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

namespace pulsegram::cinterface {
namespace {

// What a list may still spend on nesting and entries while it is read.
struct Budget {
  // One Budget spans a whole read: depth comes back when a list finishes, but entries are only
  // ever spent, so the entry limit covers all lists in the tree together.
  int depthLeft = PULSEGRAM_MAX_DICTIONARY_DEPTH;
  std::size_t entriesLeft = PULSEGRAM_MAX_DICTIONARY_ENTRIES;
};

// NULL is accepted only for an empty list; NULL with a nonzero count can't be read.
bool validList(const void* entries, std::size_t count) { return entries != nullptr || count == 0; }

std::optional<Parameters> readEntries(const pulsegram_parameter* entries, std::size_t count, Admit admit,
                                      Budget& budget);

// Appends the parameter `key` with `value`, the value made in place (what `log` reads at each
// call: no copy or move of a text on the way); false when the value is malformed.
bool appendEntry(Parameters& parameters, std::string_view key, const pulsegram_value& value, Admit admit,
                 Budget& budget) {
  const auto add = [&](auto&&... valueArguments) {
    parameters.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                            std::forward_as_tuple(std::forward<decltype(valueArguments)>(valueArguments)...));
    return true;
  };
  switch (value.type) {
    case PULSEGRAM_VALUE_TEXT: {
      const auto text = readText(value.text).required();
      // A value text that is NULL or has an impossible length fails this entry, and with it the
      // whole list.
      return text && add(*text);
    }
    case PULSEGRAM_VALUE_INTEGER: return add(value.integer);
    case PULSEGRAM_VALUE_DOUBLE: return add(value.number);
    case PULSEGRAM_VALUE_BOOLEAN: return add(value.boolean != 0);
    // Out of years 1 to 9999 it stays a date that typing refuses, as a C++ date out of range.
    case PULSEGRAM_VALUE_DATE:
      return add(std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(value.date_ms)));
    case PULSEGRAM_VALUE_DICTIONARY: {
      // Only nesting admission takes dictionaries; under Admit::scalars one dictionary refuses the
      // whole list.
      if (admit != Admit::scalarsAndNesting) return false;
      auto nested = readEntries(value.dictionary.entries, value.dictionary.count, admit, budget);
      return nested && add(std::move(*nested));
    }
    default: return false;
  }
}

// The entries of one list (or dictionary) at the depth the budget is at.
std::optional<Parameters> readEntries(const pulsegram_parameter* entries, std::size_t count, Admit admit,
                                      Budget& budget) {
  // The count is checked before any entry is read. If the entry limit were 100, a list of 60
  // holding a nested list of 50 would fail at the nested one, since only 40 would be left.
  if (!validList(entries, count) || budget.depthLeft <= 0 || count > budget.entriesLeft) return std::nullopt;
  // Charged before the children are read, so nested lists draw only on what remains.
  budget.entriesLeft -= count;
  --budget.depthLeft;
  Parameters parameters;
  parameters.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto key = readText(entries[i].key).required();
    if (!key || !appendEntry(parameters, *key, entries[i].value, admit, budget)) return std::nullopt;
  }
  // Depth is restored only on success; after a failure the budget no longer matters, because the
  // whole read fails.
  ++budget.depthLeft;
  return parameters;
}

}  // namespace

std::optional<Value> readValue(const pulsegram_value* value, Admit admit) {
  if (value == nullptr) return std::nullopt;
  Budget budget;
  Parameters one;
  // The single value is read as a one-entry list with an empty key so that it gets appendEntry's
  // type checks. front() exists because appendEntry returns true only after adding the entry.
  if (!appendEntry(one, {}, *value, admit, budget)) return std::nullopt;
  return std::move(one.front().second);
}

ParametersArgument readParameters(const pulsegram_parameter* entries, std::size_t count, Admit admit) {
  ParametersArgument argument;
  // NULL with a count of 0 is valid but leaves parameters nullopt, so callers can tell no list
  // from an empty one; a non-NULL pointer with 0 reads as an empty list.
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
  // No Budget is needed here: dictionaries are refused below, so nothing nests.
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

// Any code outside these eight gives nullopt, and the caller refuses the call.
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
