#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pulsegram::platform {

/// True when `text` is well-formed UTF-8 (NUL characters included). Thread-safe.
bool isValidUtf8(std::string_view text) noexcept;

/// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal ill-formed
/// subpart, as Unicode recommends), so that it can always be written as JSON. Well-formed text
/// comes back unchanged. Thread-safe.
std::string repairUtf8(std::string_view text);

/// `text` (well-formed UTF-8) cut to its first `limit` user-perceived characters (extended
/// grapheme clusters); `wasCut` says whether anything was cut off. Thread-safe.
std::string cutToGraphemes(const std::string& text, std::size_t limit, bool& wasCut);

/// `value` with every text in it repaired as above, object keys included, at any depth. Two keys
/// that repair to the same text keep the value of the later one.
nlohmann::json repairUtf8InJson(nlohmann::json value);

}  // namespace pulsegram::platform
