#pragma once

// Reading what a C host hands over (include/pulsegram/pulsegram_c.h) into the library's C++
// types. The readers copy nothing they don't return and trust nothing: a NULL where something is
// required, a length no buffer can have, an unknown type tag and dictionaries nested or
// branching beyond the header's limits (which a cycle of dictionaries would otherwise make
// endless) all come back as "malformed", never as a crash. They may throw std::bad_alloc, which
// the C functions catch.

#include <pulsegram/Host.h>
#include <pulsegram/UserAttribute.h>
#include <pulsegram/Value.h>
#include <pulsegram/pulsegram_c.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pulsegram::cinterface {

/// One text argument as the host passed it.
struct TextArgument {
  bool valid = false;    ///< false: a length no buffer can have, or NULL with such a length
  bool present = false;  ///< false: NULL (absent)
  std::string_view bytes;

  /// The text when it is valid and present (what a required text must be).
  std::optional<std::string_view> required() const {
    return valid && present ? std::optional(bytes) : std::nullopt;
  }
  /// The text as a C++ optional id, when valid (absent for NULL).
  std::optional<std::string> optional() const {
    return present ? std::optional(std::string(bytes)) : std::nullopt;
  }
};

/// Reads `length` bytes at `data` (up to the first NUL with PULSEGRAM_NUL_TERMINATED). Inline: it
/// runs for every text of every call.
inline TextArgument readText(const char* data, std::size_t length) noexcept {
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
inline TextArgument readText(const pulsegram_text& text) noexcept { return readText(text.data, text.length); }

/// Which kinds of values a list may hold.
enum class Admit {
  scalars,            ///< texts, integers, doubles, booleans and dates (event parameters)
  scalarsAndNesting,  ///< and dictionaries of them (notifications)
};

/// The value `value` points at; nullopt when it is NULL, of an unknown type, holds a malformed
/// text, or a dictionary where `admit` takes none or one that is malformed itself.
std::optional<Value> readValue(const pulsegram_value* value, Admit admit);

/// A list of named values as the host passed it.
struct ParametersArgument {
  bool valid = false;                    ///< false: malformed somewhere (the whole list is refused)
  std::optional<Parameters> parameters;  ///< nullopt for NULL with a count of 0
};

/// Reads `count` parameters at `entries`, keys and values, within the header's limits on
/// nesting and on the entries of the whole list.
ParametersArgument readParameters(const pulsegram_parameter* entries, std::size_t count, Admit admit);

/// The bundle info dictionary in `entries`: text, integer, double and boolean values only (the
/// first of repeated keys counts); nullopt when anything is malformed or of another type.
std::optional<host::BundleInfo> readBundleInfo(const pulsegram_parameter* entries, std::size_t count);

/// The well-known attribute `attribute` names (a pulsegram_user_attribute), if it names one.
std::optional<UserAttribute> readUserAttribute(std::int32_t attribute) noexcept;

/// A C view of a text-to-text map, for a C callback: entries pointing into `map`, which must
/// outlive the view and stay unchanged.
template <class Map>
std::vector<pulsegram_parameter> textParameters(const Map& map) {
  std::vector<pulsegram_parameter> view;
  view.reserve(map.size());
  for (const auto& [key, text] : map) {
    pulsegram_parameter entry{};
    entry.key = pulsegram_text_of(key.data(), key.size());
    entry.value = pulsegram_text_value(text.data(), text.size());
    view.push_back(entry);
  }
  return view;
}

}  // namespace pulsegram::cinterface
