#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pulsegram::platform {

/// The device's current locale as an ICU identifier such as "en_US" (default: what ICU takes
/// from the process environment). Thread-safe.
std::string currentLocaleIdentifier();

/// Overrides the device's locale (empty restores the default).
void setCurrentLocaleIdentifier(std::string identifier);

/// The device's time zone as an identifier such as "Europe/Berlin" (default: the host's zone).
std::string currentTimeZoneIdentifier();

/// Overrides the device's time zone (empty restores the default).
void setCurrentTimeZoneIdentifier(std::string identifier);

/// Changes with every override above, so that cached formatters know to rebuild.
std::uint64_t localeGeneration();

/// The date at `millisecondsSinceEpoch` in the current locale's medium date style and the
/// current time zone; absent when ICU has no data for the locale.
std::optional<std::string> mediumDateText(std::int64_t millisecondsSinceEpoch);

/// Codes of the current locale through ICU; absent when the locale has none.
std::optional<std::string> languageCode();
std::optional<std::string> regionCode();
std::optional<std::string> currencyCode();

}  // namespace pulsegram::platform
