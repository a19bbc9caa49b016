#pragma once

// Date helpers for the host application: building dates from parts, parsing and formatting fixed
// patterns, and a "time ago" text. Formatting follows the device's current locale and, unless
// stated otherwise, its current time zone. "Now" is the library's clock. Every helper is
// thread-safe (each keeps its own formatter and serialises its use) and never throws.

#include <optional>
#include <string>
#include <string_view>

#include "pulsegram/Date.h"
#include "pulsegram/Export.h"

namespace pulsegram {

/// Midnight UTC of the given Gregorian day. Out-of-range parts roll over (month 13 is January of
/// the next year); absent when the day lies beyond what `Date` can hold.
PULSEGRAM_EXPORT std::optional<Date> dateFromYearMonthDay(int year, int month, int day) noexcept;

/// Midnight of the given Gregorian day in the device's time zone; rolls over and fails like
/// `dateFromYearMonthDay`.
PULSEGRAM_EXPORT std::optional<Date> dateInLocalTimeZoneFromYearMonthDay(int year, int month,
                                                                         int day) noexcept;

/// Parses "MM-dd-yyyy" in UTC. Absent unless the whole text matches a valid date.
PULSEGRAM_EXPORT std::optional<Date> dateFromStringInMMddYYYYFormat(std::string_view text) noexcept;

/// Parses "yyyy-MM-dd HH:mm:ss.SSS" at a fixed offset of +05:30. Absent unless the whole text
/// matches a valid date.
PULSEGRAM_EXPORT std::optional<Date> dateFromStringInyyyyMMddHHmmssSSSFormat(std::string_view text) noexcept;

/// Parses "d MMM yyyy" in UTC. Absent unless the whole text matches a valid date.
PULSEGRAM_EXPORT std::optional<Date> dateFromStringIndMMMYYYYFormat(std::string_view text) noexcept;

/// Parses "yyyy-MM-dd'T'HH:mm:ss" in India Standard Time. Absent unless the whole text matches a
/// valid date.
PULSEGRAM_EXPORT std::optional<Date> dateFromStringInYYYYMMDDHHMMSSFormat(std::string_view text) noexcept;

/// "yyyy-MM-dd HH:mm:ss.SSS" at a fixed offset of +05:30.
PULSEGRAM_EXPORT std::string formattedAsyyyyMMddHHmmssSSS(Date date) noexcept;

/// "MMM d, yyyy", e.g. "Mar 4, 2021".
PULSEGRAM_EXPORT std::string formattedAsMMMdYYYY(Date date) noexcept;

/// "MMMM d, yyyy", e.g. "March 4, 2021".
PULSEGRAM_EXPORT std::string formattedAsMMMMdYYYY(Date date) noexcept;

/// "MMM d yyyy", e.g. "Mar 4 2021".
PULSEGRAM_EXPORT std::string formattedAsMMMdYYYYWithoutComma(Date date) noexcept;

/// "dd-MM-yyyy", e.g. "04-03-2021".
PULSEGRAM_EXPORT std::string formattedAsddMMYYYY(Date date) noexcept;

/// "dd/MM/yyyy", e.g. "04/03/2021".
PULSEGRAM_EXPORT std::string formattedAsddMMYYYYWithSlashSeprator(Date date) noexcept;

/// "yyyy-MM-dd", e.g. "2021-03-04".
PULSEGRAM_EXPORT std::string formattedAsYYYYMMdd(Date date) noexcept;

/// "d MMM yyyy", e.g. "4 Mar 2021".
PULSEGRAM_EXPORT std::string formattedAsdMMMYYYY(Date date) noexcept;

/// "d MMMM yyyy", e.g. "4 March 2021".
PULSEGRAM_EXPORT std::string formattedAsdMMMMYYYY(Date date) noexcept;

/// "M/d/yyyy" (a four-digit year despite the name), e.g. "3/4/2021".
PULSEGRAM_EXPORT std::string formattedAsMdYY(Date date) noexcept;

/// "M/d/yyyy", e.g. "3/4/2021".
PULSEGRAM_EXPORT std::string formattedAsMdYYYY(Date date) noexcept;

/// "MM/dd/yy", e.g. "03/04/21".
PULSEGRAM_EXPORT std::string formattedAsMMddYY(Date date) noexcept;

/// "MM/dd/yyyy", e.g. "03/04/2021".
PULSEGRAM_EXPORT std::string formattedAsMMddYYYY(Date date) noexcept;

/// "MM/dd/yyyy h:mm a", e.g. "03/04/2021 4:05 PM".
PULSEGRAM_EXPORT std::string formattedAsMMDDYYYYhMMa(Date date) noexcept;

/// "MMM d, yyyy h:mm a", e.g. "Mar 4, 2021 4:05 PM".
PULSEGRAM_EXPORT std::string formattedAsMMMdYYYYhMMa(Date date) noexcept;

/// "eee, MMM d", e.g. "Thu, Mar 4".
PULSEGRAM_EXPORT std::string formattedAsWeekMonthDay(Date date) noexcept;

/// "eee", e.g. "Thu".
PULSEGRAM_EXPORT std::string formattedAsWeek(Date date) noexcept;

/// How long ago `date` was, seen from now: "In The Future", "Just now", "N min ago",
/// "N hour(s) ago" (same day), "Yesterday at ...", "<weekday> at ..." (within seven days), else
/// the "MMM d, yyyy" date.
PULSEGRAM_EXPORT std::string formattedAsTimeAgo(Date date) noexcept;

/// Whether both dates fall on the same Gregorian day in the device's time zone.
PULSEGRAM_EXPORT bool isSameDayAsDate(Date date, Date other) noexcept;

/// Whether `date` falls on the day before `other` (`other` less 86400 seconds) in the device's time
/// zone.
PULSEGRAM_EXPORT bool isYesterday(Date date, Date other) noexcept;

/// `date` moved back by `days` times 86400 seconds (daylight-saving changes are ignored); clamped
/// to the range of `Date`.
PULSEGRAM_EXPORT Date dateBySubtractingDays(Date date, long days) noexcept;

/// Whether an age of `seconds` is less than seven days.
PULSEGRAM_EXPORT bool isLastWeek(double seconds) noexcept;

/// "1 min ago" for 60 to 119 whole seconds, else "N min ago" with N the whole minutes.
PULSEGRAM_EXPORT std::string formatMinutesAgo(double seconds) noexcept;

/// "1 hour ago" for 3600 to 7199 whole seconds, else "N hours ago" with N the whole hours.
PULSEGRAM_EXPORT std::string formatAsToday(double seconds) noexcept;

/// "Yesterday at h:mm a", e.g. "Yesterday at 4:05 PM".
PULSEGRAM_EXPORT std::string formatAsYesterday(Date date) noexcept;

/// "EEEE 'at' h:mm a", e.g. "Monday at 9:00 AM".
PULSEGRAM_EXPORT std::string formatAsLastWeek(Date date) noexcept;

/// Whole years from `date` until now in the device's calendar, e.g. "34 years" (no singular).
PULSEGRAM_EXPORT std::string getAgeAsString(Date date) noexcept;

}  // namespace pulsegram
