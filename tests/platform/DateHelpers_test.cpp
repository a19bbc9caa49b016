/*
 * Exercises the date helpers at a fixed instant: the fixture installs a manual clock at kNow, US
 * English and Tokyo time, and tests switch zone or locale where needed. The tests cover the
 * boundaries of relative wording, age in whole years, second-count helpers that truncate and
 * saturate, subtracting fixed days, each formatter's pattern and zone, and parsers that reject
 * near misses. Further tests cover building dates from parts regardless of the process TZ, use
 * from several threads at once, and SHA-256 over UTF-8 bytes.
 */
#include <pulsegram/DateHelpers.h>
#include <pulsegram/Hash.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/Locale.h"

namespace pulsegram {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A Date from whole seconds since 1970.
Date at(std::int64_t epochSeconds) { return Date{seconds{epochSeconds}}; }

// Friday 2021-03-12 15:00:00 in Tokyo (06:00:00 UTC).
const Date kNow = at(1'615'528'800);

class DateHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manual clock fixes now, so relative helpers always compare against kNow.
    platform::setClock(std::make_shared<platform::ManualClock>(kNow));
    platform::setCurrentLocaleIdentifier("en_US");
    platform::setCurrentTimeZoneIdentifier("Asia/Tokyo");
  }
  void TearDown() override {
    // Undoes SetUp's clock so other suites do not run at kNow.
    platform::setClock(nullptr);
    platform::setCurrentLocaleIdentifier("");
    platform::setCurrentTimeZoneIdentifier("");
  }
};

TEST_F(DateHelpersTest, TimeAgoFollowsItsBoundaries) {
  struct Case {
    double secondsFromNow;
    const char* expected;
  };
  // 1 s ahead is the future, but 0.5 s ahead is still just now. Under 60 s is just now, then
  // minutes, then hours, all floored (119 s is 1 min). Hours count back to Tokyo midnight: −54000
  // s is 00:00 today, 15 hours ago. One second earlier is yesterday, then the weekday within 7
  // days, and a full date from exactly 7 days.
  const Case cases[] = {
      {1, "In The Future"},
      {0.5, "Just now"},
      {0, "Just now"},
      {-30, "Just now"},
      {-59.9, "Just now"},
      {-60, "1 min ago"},
      {-119, "1 min ago"},
      {-120, "2 min ago"},
      {-3599, "59 min ago"},
      {-3600, "1 hour ago"},
      {-7199, "1 hour ago"},
      {-7200, "2 hours ago"},
      {-7 * 3600, "7 hours ago"},  // 08:00 in Tokyo but the previous day in UTC
      {-54000, "15 hours ago"},    // midnight today
      {-54001, "Yesterday at 11:59 PM"},
      {-(2 * 86400 + 6 * 3600), "Wednesday at 9:00 AM"},
      {-(7 * 86400 - 1), "Friday at 3:00 PM"},
      {-7 * 86400, "Mar 5, 2021"},
      {-8 * 86400, "Mar 4, 2021"},
  };
  for (const auto& c : cases) {
    // Offsets are doubles so the half-second and −59.9 s cases sit between whole seconds.
    const auto date =
        kNow + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(c.secondsFromNow));
    EXPECT_EQ(formattedAsTimeAgo(date), c.expected) << c.secondsFromNow << " s";
  }
}

TEST_F(DateHelpersTest, AgeCountsWholeYearsUntilNow) {
  // A birthday today counts the new year (34), tomorrow not yet (33); a date under a year back
  // gives 0.
  EXPECT_EQ(getAgeAsString(*dateInLocalTimeZoneFromYearMonthDay(1987, 3, 12)), "34 years");
  EXPECT_EQ(getAgeAsString(*dateInLocalTimeZoneFromYearMonthDay(1987, 3, 13)), "33 years");
  EXPECT_EQ(getAgeAsString(*dateInLocalTimeZoneFromYearMonthDay(2020, 6, 1)), "0 years");
}

TEST_F(DateHelpersTest, SecondsHelpersTruncateAndStayDefinedForAnyInput) {
  // Truncation, not rounding: 119.9 s is 1 minute and 7199.9 s is 1 hour.
  EXPECT_EQ(formatMinutesAgo(119.9), "1 min ago");
  EXPECT_EQ(formatMinutesAgo(30), "0 min ago");
  // NaN gives 0, and ±1e300 saturate to the long long limits before dividing, so 1e300 gives
  // LLONG_MAX / 60 minutes.
  EXPECT_EQ(formatMinutesAgo(std::nan("")), "0 min ago");
  EXPECT_EQ(formatMinutesAgo(1e300), std::to_string(LLONG_MAX / 60) + " min ago");
  EXPECT_EQ(formatAsToday(7199.9), "1 hour ago");
  EXPECT_EQ(formatAsToday(-1e300), std::to_string(LLONG_MIN / 3600) + " hours ago");
  // 604800 s is seven days; last week ends just before it.
  EXPECT_TRUE(isLastWeek(604799.9));
  EXPECT_FALSE(isLastWeek(604800));
}

TEST_F(DateHelpersTest, SubtractingDaysUsesFixedDaysAndClamps) {
  // Across New York's switch to daylight-saving time the wall-clock hour moves.
  platform::setCurrentTimeZoneIdentifier("America/New_York");
  const Date noonAfterSwitch = at(1'615'737'600);  // 2021-03-14 12:00 EDT
  // 2021-03-14 12:00 EDT minus 24 fixed hours is 11:00 EST the day before, not noon, since the
  // clocks went forward that night.
  EXPECT_EQ(formattedAsMMDDYYYYhMMa(dateBySubtractingDays(noonAfterSwitch, 1)), "03/13/2021 11:00 AM");
  // Counts too large for the range clamp instead of overflowing: LONG_MAX days back gives
  // Date::min, LONG_MIN gives Date::max.
  EXPECT_EQ(dateBySubtractingDays(kNow, LONG_MAX), Date::min());
  EXPECT_EQ(dateBySubtractingDays(kNow, LONG_MIN), Date::max());
}

TEST_F(DateHelpersTest, FormattersUseTheirPatternsAndZones) {
  // Tuesday 2024-12-31 16:05:09.123 UTC: 11:05 in New York, in week-year 2025.
  platform::setCurrentTimeZoneIdentifier("America/New_York");
  const Date date = at(1'735'661'109) + milliseconds{123};
  struct Case {
    std::string (*format)(Date);
    const char* expected;
  };
  // formattedAsyyyyMMddHHmmssSSS shows 21:35, which is 16:05 UTC at +05:30, ignoring New York. The
  // YYYY-named helpers print 2024, the calendar year, not the week-year 2025. formatAsYesterday
  // and formatAsLastWeek put a fixed prefix or weekday before the time without checking how long
  // ago the date is.
  const Case cases[] = {
      {formattedAsyyyyMMddHHmmssSSS, "2024-12-31 21:35:09.123"},
      {formattedAsMMMdYYYY, "Dec 31, 2024"},
      {formattedAsMMMMdYYYY, "December 31, 2024"},
      {formattedAsMMMdYYYYWithoutComma, "Dec 31 2024"},
      {formattedAsddMMYYYY, "31-12-2024"},
      {formattedAsddMMYYYYWithSlashSeprator, "31/12/2024"},
      {formattedAsYYYYMMdd, "2024-12-31"},
      {formattedAsdMMMYYYY, "31 Dec 2024"},
      {formattedAsdMMMMYYYY, "31 December 2024"},
      {formattedAsMdYY, "12/31/2024"},
      {formattedAsMdYYYY, "12/31/2024"},
      {formattedAsMMddYY, "12/31/24"},
      {formattedAsMMddYYYY, "12/31/2024"},
      {formattedAsMMDDYYYYhMMa, "12/31/2024 11:05 AM"},
      {formattedAsMMMdYYYYhMMa, "Dec 31, 2024 11:05 AM"},
      {formattedAsWeekMonthDay, "Tue, Dec 31"},
      {formattedAsWeek, "Tue"},
      {formatAsYesterday, "Yesterday at 11:05 AM"},
      {formatAsLastWeek, "Tuesday at 11:05 AM"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.format(date), c.expected);
}

TEST_F(DateHelpersTest, CachedFormattersFollowLocaleAndZoneChanges) {
  const Date date = at(1'735'661'109);  // 2024-12-31 16:05:09 UTC
  platform::setCurrentTimeZoneIdentifier("America/New_York");
  // Each call after a change reflects it: first the German month name, then the Tokyo date, a day
  // later.
  EXPECT_EQ(formattedAsMMMMdYYYY(date), "December 31, 2024");
  platform::setCurrentLocaleIdentifier("de_DE");
  EXPECT_EQ(formattedAsMMMMdYYYY(date), "Dezember 31, 2024");
  platform::setCurrentTimeZoneIdentifier("Asia/Tokyo");
  EXPECT_EQ(formattedAsMMMMdYYYY(date), "Januar 1, 2025");
}

TEST_F(DateHelpersTest, ParsersReadTheirPatternsAndZones) {
  // 1'614'816'000 is 2021-03-04 00:00 UTC: the day-only parsers read UTC midnight.
  EXPECT_EQ(dateFromStringInMMddYYYYFormat("03-04-2021"), at(1'614'816'000));
  EXPECT_EQ(dateFromStringIndMMMYYYYFormat("4 Mar 2021"), at(1'614'816'000));
  // 10:30 at +05:30 is 05:00 UTC.
  EXPECT_EQ(dateFromStringInyyyyMMddHHmmssSSSFormat("2021-03-04 10:30:00.250"),
            at(1'614'834'000) + milliseconds{250});
  // The T-separated parser also reads at +05:30, giving the same instant as the line above without
  // milliseconds.
  EXPECT_EQ(dateFromStringInYYYYMMDDHHMMSSFormat("2021-03-04T10:30:00"), at(1'614'834'000));
}

TEST_F(DateHelpersTest, ParsersGiveNoDateForTextThatDoesNotMatch) {
  struct Case {
    std::optional<Date> (*parse)(std::string_view);
    const char* text;
  };
  // Rejected: a wrong separator or trailing text, impossible days or months (no rollover), missing
  // milliseconds or seconds, hour 25, an unknown month name, a missing year, a space for T, raw
  // bytes, and a year past what Date holds.
  const Case cases[] = {
      {dateFromStringInMMddYYYYFormat, ""},
      {dateFromStringInMMddYYYYFormat, "03/04/2021"},
      {dateFromStringInMMddYYYYFormat, "03-04-2021 extra"},
      {dateFromStringInMMddYYYYFormat, "02-30-2021"},
      {dateFromStringInMMddYYYYFormat, "13-01-2021"},
      {dateFromStringInyyyyMMddHHmmssSSSFormat, "2021-03-04 10:30:00"},
      {dateFromStringInyyyyMMddHHmmssSSSFormat, "2021-03-04 25:30:00.000"},
      {dateFromStringIndMMMYYYYFormat, "4 Foo 2021"},
      {dateFromStringIndMMMYYYYFormat, "4 Mar"},
      {dateFromStringInYYYYMMDDHHMMSSFormat, "2021-03-04 10:30:00"},
      {dateFromStringInYYYYMMDDHHMMSSFormat, "2021-03-04T10:30"},
      {dateFromStringInYYYYMMDDHHMMSSFormat, "\xff\xfe"},
      {dateFromStringInMMddYYYYFormat, "01-01-9999"},  // beyond what Date holds
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.text), std::nullopt) << c.text;
}

TEST_F(DateHelpersTest, DateFromPartsIsUtcMidnightWhateverTheDeviceZone) {
  const char* previousTz = std::getenv("TZ");
  const std::string savedTz = previousTz ? previousTz : "";
  // The C library's zone is set apart from both UTC and the library's zone, so any dependence on
  // it would show.
  setenv("TZ", "Pacific/Auckland", 1);
  tzset();
  platform::setCurrentTimeZoneIdentifier("America/Los_Angeles");

  EXPECT_EQ(dateFromYearMonthDay(2021, 3, 4), at(1'614'816'000));
  // Month 13 rolls into January of the next year here, unlike in the parsers.
  EXPECT_EQ(dateFromYearMonthDay(2021, 13, 1), dateFromYearMonthDay(2022, 1, 1));
  // The local variant uses the library's zone: Los Angeles midnight on 4 March is 08:00 UTC.
  EXPECT_EQ(dateInLocalTimeZoneFromYearMonthDay(2021, 3, 4), at(1'614'816'000) + hours{8});
  // An out-of-range year or month gives no date.
  EXPECT_EQ(dateFromYearMonthDay(300000, 1, 1), std::nullopt);
  EXPECT_EQ(dateFromYearMonthDay(2021, INT_MIN, 1), std::nullopt);

  // The checks above are EXPECTs, which don't return on failure, so TZ is always restored here.
  if (previousTz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(DateHelpersTest, HelpersAreSafeFromSeveralThreads) {
  const Date date = at(1'735'661'109);
  const std::string expected = formattedAsyyyyMMddHHmmssSSS(date);
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same int.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (formattedAsyyyyMMddHHmmssSSS(date) != expected) ++failures[t];
        if (dateFromStringInyyyyMMddHHmmssSSSFormat(expected) != date) ++failures[t];
        // 90 s before kNow floors to 1 min.
        if (formattedAsTimeAgo(kNow - seconds{90}) != "1 min ago") ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : failures) EXPECT_EQ(count, 0);
}

TEST(HashTest, Sha256OfUtf8Bytes) {
  // Standard SHA-256 test vectors for the empty input and "abc", as lowercase hex.
  EXPECT_EQ(hashUsingSHA_256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashUsingSHA_256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Text outside ASCII hashes as its UTF-8 bytes, not as empty input.
  EXPECT_EQ(hashUsingSHA_256("caf\u00e9"),
            "850f7dc43910ff890f8879c0ed26fe697c93a067ad93a7d50f466a7028a9bf4e");
}

}  // namespace
}  // namespace pulsegram
