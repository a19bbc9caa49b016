/*
 * Parses and formats dates with ICU; each public helper owns one static formatter or calendar
 * built from a fixed pattern and zone (UTC, a fixed GMT+05:30, Asia/Kolkata or the device's).
 * Cached rebuilds that ICU object whenever platform::localeGeneration changes and serialises every
 * use under a mutex. Dates cross into ICU as whole milliseconds and come back only when they fit
 * the Date range. formattedAsTimeAgo ties the relative helpers together, choosing a phrase from
 * the signed seconds between a date and the clock's now.
 */
#include <pulsegram/DateHelpers.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "platform/Clock.h"
#include "platform/Locale.h"

namespace pulsegram {
namespace {

enum class Zone {
  device,
  utc,
  plus0530,  // a fixed offset of 19800 seconds from GMT
  india,     // the zone the "IST" abbreviation names
};

// Returns null when ICU can't build the zone; every caller treats null as a failed build.
std::unique_ptr<icu::TimeZone> makeZone(Zone zone) {
  switch (zone) {
    case Zone::utc: return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone("UTC"));
    // SimpleTimeZone takes its offset in milliseconds: 19800 seconds times 1000.
    case Zone::plus0530: return std::make_unique<icu::SimpleTimeZone>(19800 * 1000, "GMT+05:30");
    case Zone::india: return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone("Asia/Kolkata"));
    case Zone::device: break;
  }
  return std::unique_ptr<icu::TimeZone>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(platform::currentTimeZoneIdentifier())));
}

icu::Locale deviceLocale() {
  return icu::Locale::createFromName(platform::currentLocaleIdentifier().c_str());
}

// One ICU object, rebuilt when the device's locale or time zone changes. ICU formatters and
// calendars must not be used from two threads at once, so every use holds the lock.
template <typename T>
class Cached {
 public:
  explicit Cached(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}

  // `use` applied to the object, or `fallback` when ICU could not build it.
  template <typename Result, typename Use>
  Result with(Result fallback, Use use) {
    std::lock_guard lock(mutex_);
    const auto generation = platform::localeGeneration();
    // A null object is retried on every use, and a new locale generation rebuilds it, so each use
    // sees the device settings current at that moment.
    if (object_ == nullptr || generation != generation_) {
      object_ = make_();
      generation_ = generation;
    }
    // When make_ failed, the caller's fallback is returned: "" for format, nullopt for parse,
    // false for isSameDayAsDate.
    if (object_ == nullptr) return fallback;
    return use(*object_);
  }

 private:
  const std::function<std::unique_ptr<T>()> make_;
  std::mutex mutex_;  // guards object_ and generation_
  std::unique_ptr<T> object_;
  std::uint64_t generation_ = 0;
};

UDate toUDate(Date date) {
  // floor rounds toward earlier times, so a date 1.5 ms before the epoch becomes -2 ms, not -1.
  return static_cast<UDate>(std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

std::optional<Date> fromUDate(UDate millis) {
  using std::chrono::milliseconds;
  // The bounds are rounded inward so that any millisecond count accepted below converts into
  // Date::duration without overflow.
  constexpr auto kMin = std::chrono::ceil<milliseconds>(Date::duration::min()).count();
  constexpr auto kMax = std::chrono::floor<milliseconds>(Date::duration::max()).count();
  const double whole = std::floor(millis);
  // NaN fails both comparisons, so the negated test rejects it along with out-of-range values.
  if (!(whole >= static_cast<double>(kMin) && whole <= static_cast<double>(kMax))) return std::nullopt;
  return Date{std::chrono::duration_cast<Date::duration>(milliseconds{static_cast<std::int64_t>(whole)})};
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

class Formatter {
 public:
  Formatter(const char* pattern, Zone zone)
      : cache_([pattern, zone]() -> std::unique_ptr<icu::SimpleDateFormat> {
          UErrorCode status = U_ZERO_ERROR;
          auto formatter =
              std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern), deviceLocale(), status);
          auto timeZone = makeZone(zone);
          // Either failure yields null, which Cached turns into the fallback.
          if (U_FAILURE(status) || timeZone == nullptr) return nullptr;
          formatter->adoptTimeZone(timeZone.release());
          // Strict parsing: ICU rejects out-of-range fields such as month 13 instead of rolling
          // them over.
          formatter->setLenient(false);
          return formatter;
        }) {}

  std::string format(Date date) {
    return cache_.with(std::string(), [date](icu::SimpleDateFormat& formatter) {
      icu::UnicodeString text;
      formatter.format(toUDate(date), text);
      return toUtf8(text);
    });
  }

  // Only a match of the whole text counts.
  std::optional<Date> parse(std::string_view text) {
    // ICU measures text with int32_t lengths, so longer input fails outright.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    const auto unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    return cache_.with(std::optional<Date>(),
                       [&unicode](icu::SimpleDateFormat& formatter) -> std::optional<Date> {
                         icu::ParsePosition position(0);
                         const UDate millis = formatter.parse(unicode, position);
                         // Rejects errors, empty matches and trailing text: with "MM-dd-yyyy",
                         // "01-02-2020x" stops at index 10 of 11 and gives nullopt.
                         if (position.getErrorIndex() >= 0 || position.getIndex() == 0 ||
                             position.getIndex() != unicode.length()) {
                           return std::nullopt;
                         }
                         return fromUDate(millis);
                       });
  }

 private:
  Cached<icu::SimpleDateFormat> cache_;
};

std::unique_ptr<icu::Calendar> gregorianCalendar(Zone zone) {
  auto timeZone = makeZone(zone);
  if (timeZone == nullptr) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  // The calendar adopts the zone; release hands ownership over to it.
  auto calendar = std::make_unique<icu::GregorianCalendar>(timeZone.release(), deviceLocale(), status);
  if (U_FAILURE(status)) return nullptr;
  return calendar;
}

std::optional<Date> midnight(Cached<icu::Calendar>& cache, int year, int month, int day) {
  if (month == std::numeric_limits<int>::min()) return std::nullopt;  // month - 1 would overflow
  return cache.with(std::optional<Date>(), [=](icu::Calendar& calendar) -> std::optional<Date> {
    // clear() resets every field, so no time of day survives from an earlier use of the shared
    // calendar and the result is midnight in the calendar's zone.
    calendar.clear();
    // ICU months count from zero, so month 4 becomes 3, April. The calendar is lenient by default,
    // so 2021-02-30 rolls over to 2 March.
    calendar.set(year, month - 1, day);
    UErrorCode status = U_ZERO_ERROR;
    const UDate millis = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return fromUDate(millis);
  });
}

// `from` minus `to` in seconds (negative when `from` is earlier), without overflowing the ticks.
double secondsBetween(Date from, Date to) {
  Date::rep ticks = 0;
  // On overflow only the order of the two dates decides: the answer is an infinity with the sign
  // of from minus to.
  if (__builtin_sub_overflow(from.time_since_epoch().count(), to.time_since_epoch().count(), &ticks)) {
    return from > to ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  }
  return std::chrono::duration<double>(Date::duration{ticks}).count();
}

// The whole part of `seconds`, clamped to the integer range (NaN counts as zero).
long long wholeSeconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  constexpr auto kMax = std::numeric_limits<long long>::max();
  constexpr auto kMin = std::numeric_limits<long long>::min();
  // kMax rounds up to 2^63 as a double, so >= catches every value the cast would overflow; kMin is
  // exact.
  if (seconds >= static_cast<double>(kMax)) return kMax;
  if (seconds <= static_cast<double>(kMin)) return kMin;
  return static_cast<long long>(seconds);
}

}  // namespace

std::optional<Date> dateFromYearMonthDay(int year, int month, int day) noexcept {
  // Built once, thread-safely, on the first call; the midnight computed here is UTC midnight.
  static Cached<icu::Calendar> calendar([] { return gregorianCalendar(Zone::utc); });
  return midnight(calendar, year, month, day);
}

std::optional<Date> dateInLocalTimeZoneFromYearMonthDay(int year, int month, int day) noexcept {
  static Cached<icu::Calendar> calendar([] { return gregorianCalendar(Zone::device); });
  return midnight(calendar, year, month, day);
}

std::optional<Date> dateFromStringInMMddYYYYFormat(std::string_view text) noexcept {
  static Formatter formatter("MM-dd-yyyy", Zone::utc);
  return formatter.parse(text);
}

std::optional<Date> dateFromStringInyyyyMMddHHmmssSSSFormat(std::string_view text) noexcept {
  // Same pattern and zone as formattedAsyyyyMMddHHmmssSSS, the formatting counterpart.
  static Formatter formatter("yyyy-MM-dd HH:mm:ss.SSS", Zone::plus0530);
  return formatter.parse(text);
}

std::optional<Date> dateFromStringIndMMMYYYYFormat(std::string_view text) noexcept {
  static Formatter formatter("d MMM yyyy", Zone::utc);
  return formatter.parse(text);
}

std::optional<Date> dateFromStringInYYYYMMDDHHMMSSFormat(std::string_view text) noexcept {
  // Asia/Kolkata follows ICU's zone data for that region, unlike the fixed +05:30 offset used
  // above.
  static Formatter formatter("yyyy-MM-dd'T'HH:mm:ss", Zone::india);
  return formatter.parse(text);
}

std::string formattedAsyyyyMMddHHmmssSSS(Date date) noexcept {
  static Formatter formatter("yyyy-MM-dd HH:mm:ss.SSS", Zone::plus0530);
  return formatter.format(date);
}

std::string formattedAsMMMdYYYY(Date date) noexcept {
  static Formatter formatter("MMM d, yyyy", Zone::device);
  return formatter.format(date);
}

std::string formattedAsMMMMdYYYY(Date date) noexcept {
  static Formatter formatter("MMMM d, yyyy", Zone::device);
  return formatter.format(date);
}

std::string formattedAsMMMdYYYYWithoutComma(Date date) noexcept {
  static Formatter formatter("MMM d yyyy", Zone::device);
  return formatter.format(date);
}

std::string formattedAsddMMYYYY(Date date) noexcept {
  static Formatter formatter("dd-MM-yyyy", Zone::device);
  return formatter.format(date);
}

std::string formattedAsddMMYYYYWithSlashSeprator(Date date) noexcept {
  static Formatter formatter("dd/MM/yyyy", Zone::device);
  return formatter.format(date);
}

std::string formattedAsYYYYMMdd(Date date) noexcept {
  static Formatter formatter("yyyy-MM-dd", Zone::device);
  return formatter.format(date);
}

std::string formattedAsdMMMYYYY(Date date) noexcept {
  static Formatter formatter("d MMM yyyy", Zone::device);
  return formatter.format(date);
}

std::string formattedAsdMMMMYYYY(Date date) noexcept {
  static Formatter formatter("d MMMM yyyy", Zone::device);
  return formatter.format(date);
}

std::string formattedAsMdYY(Date date) noexcept {
  static Formatter formatter("M/d/yyyy", Zone::device);
  return formatter.format(date);
}

std::string formattedAsMdYYYY(Date date) noexcept {
  static Formatter formatter("M/d/yyyy", Zone::device);
  return formatter.format(date);
}

std::string formattedAsMMddYY(Date date) noexcept {
  static Formatter formatter("MM/dd/yy", Zone::device);
  return formatter.format(date);
}

std::string formattedAsMMddYYYY(Date date) noexcept {
  static Formatter formatter("MM/dd/yyyy", Zone::device);
  return formatter.format(date);
}

std::string formattedAsMMDDYYYYhMMa(Date date) noexcept {
  static Formatter formatter("MM/dd/yyyy h:mm a", Zone::device);
  return formatter.format(date);
}

std::string formattedAsMMMdYYYYhMMa(Date date) noexcept {
  static Formatter formatter("MMM d, yyyy h:mm a", Zone::device);
  return formatter.format(date);
}

std::string formattedAsWeekMonthDay(Date date) noexcept {
  static Formatter formatter("eee, MMM d", Zone::device);
  return formatter.format(date);
}

std::string formattedAsWeek(Date date) noexcept {
  static Formatter formatter("eee", Zone::device);
  return formatter.format(date);
}

std::string formattedAsTimeAgo(Date date) noexcept {
  const Date now = platform::now();
  // trunc moves toward zero: a date 0.7 s ahead counts as 0 and reads "Just now", while 1.2 s
  // ahead counts as 1 and reads "In The Future".
  const double interval = std::trunc(secondsBetween(date, now));
  if (interval >= 1) return "In The Future";
  // From 59 seconds ago up to less than a second ahead reads "Just now"; e.g. -59.9 truncates to
  // -59.
  if (interval >= -59) return "Just now";
  const double secondsAgo = -interval;
  // Here secondsAgo is at least 60: 60 to 119 reads "1 min ago", and 600 reads "10 min ago".
  if (secondsAgo <= 3599) return formatMinutesAgo(secondsAgo);
  // Order matters: same calendar day is checked before yesterday, and yesterday before the week
  // test, whose output is a weekday and time.
  if (isSameDayAsDate(date, now)) return formatAsToday(secondsAgo);
  if (isYesterday(date, now)) return formatAsYesterday(date);
  if (isLastWeek(secondsAgo)) return formatAsLastWeek(date);
  // Older dates, and an infinite difference from overflow, fall through to a device-zone "MMM d,
  // yyyy" date.
  return formattedAsMMMdYYYY(date);
}

bool isSameDayAsDate(Date date, Date other) noexcept {
  static Cached<icu::Calendar> calendar([] { return gregorianCalendar(Zone::device); });
  // UCAL_EXTENDED_YEAR keeps years before the common era apart from those after; any ICU error
  // along the way makes the answer false.
  return calendar.with(false, [date, other](icu::Calendar& gregorian) {
    UErrorCode status = U_ZERO_ERROR;
    gregorian.setTime(toUDate(date), status);
    const int year = gregorian.get(UCAL_EXTENDED_YEAR, status);
    const int month = gregorian.get(UCAL_MONTH, status);
    const int day = gregorian.get(UCAL_DATE, status);
    gregorian.setTime(toUDate(other), status);
    const bool same = year == gregorian.get(UCAL_EXTENDED_YEAR, status) &&
                      month == gregorian.get(UCAL_MONTH, status) && day == gregorian.get(UCAL_DATE, status);
    return U_SUCCESS(status) && same;
  });
}

bool isYesterday(Date date, Date other) noexcept {
  // Shifts other back by exactly 86400 seconds and then compares calendar days, so across a
  // daylight-saving change the shifted instant can fall on the same day or two days back.
  return isSameDayAsDate(date, dateBySubtractingDays(other, 1));
}

Date dateBySubtractingDays(Date date, long days) noexcept {
  constexpr Date::rep kTicksPerDay =
      std::chrono::duration_cast<Date::duration>(std::chrono::seconds{86400}).count();
  Date::rep offset = 0;
  Date::rep ticks = 0;
  if (__builtin_mul_overflow(static_cast<Date::rep>(days), kTicksPerDay, &offset) ||
      __builtin_sub_overflow(date.time_since_epoch().count(), offset, &ticks)) {
    // Saturates on overflow: a huge positive day count gives Date::min(), a huge negative one
    // Date::max().
    return days > 0 ? Date::min() : Date::max();
  }
  return Date{Date::duration{ticks}};
}

// The threshold is seven times the 86400-second day used in dateBySubtractingDays.
bool isLastWeek(double seconds) noexcept { return seconds < 604800; }

std::string formatMinutesAgo(double seconds) noexcept {
  const long long whole = wholeSeconds(seconds);
  // Minutes are truncated: 150 s gives "2 min ago", 3599 s "59 min ago".
  if (whole >= 60 && whole <= 119) return "1 min ago";
  return std::to_string(whole / 60) + " min ago";
}

std::string formatAsToday(double seconds) noexcept {
  const long long whole = wholeSeconds(seconds);
  // Hours are truncated the same way: 9000 s gives "2 hours ago".
  if (whole >= 3600 && whole <= 7199) return "1 hour ago";
  return std::to_string(whole / 3600) + " hours ago";
}

std::string formatAsYesterday(Date date) noexcept {
  static Formatter formatter("h:mm a", Zone::device);
  return "Yesterday at " + formatter.format(date);
}

std::string formatAsLastWeek(Date date) noexcept {
  static Formatter formatter("EEEE 'at' h:mm a", Zone::device);
  return formatter.format(date);
}

std::string getAgeAsString(Date date) noexcept {
  static Cached<icu::Calendar> calendar([]() -> std::unique_ptr<icu::Calendar> {
    auto zone = makeZone(Zone::device);
    if (zone == nullptr) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> deviceCalendar(
        icu::Calendar::createInstance(zone.release(), deviceLocale(), status));
    if (U_FAILURE(status)) return nullptr;
    return deviceCalendar;
  });
  const Date now = platform::now();
  return calendar.with(std::string(), [date, now](icu::Calendar& deviceCalendar) {
    UErrorCode status = U_ZERO_ERROR;
    deviceCalendar.setTime(toUDate(date), status);
    // fieldDifference counts the whole years that can be added to date without passing now: born
    // 10 June 2000, on 9 June 2024 it gives 23; a date after now gives a negative count.
    const long years = deviceCalendar.fieldDifference(toUDate(now), UCAL_YEAR, status);
    return U_SUCCESS(status) ? std::to_string(years) + " years" : std::string();
  });
}

}  // namespace pulsegram
