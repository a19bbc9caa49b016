/*
 * Tests parseRetryAfter, which turns a Retry-After header into a wait measured from a given now.
 * The header may be a bare decimal count of seconds or an HTTP date in one of three forms. The
 * result is clamped to between zero and one day. Signs, fractions, units and junk give no value,
 * and so does a date the clock cannot hold.
 */
#include "dispatch/RetryAfter.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace pulsegram {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// A Sunday, which the date forms below name.
const platform::TimePoint kNow = sys_days{2025y / June / 1} + 12h;

struct RetryCase {
  const char* label;
  std::string header;
  std::optional<platform::Duration> expected;
};

// A date form works like this: 12:02:00 GMT against kNow at 12:00:00 gives 120s. A date at or
// before now gives 0s, never a negative wait. The RFC 850 row shows that the two-digit year 25 is
// read as 2025. The NUL row shows that the whole string is parsed, including bytes after an
// embedded NUL.
const RetryCase kCases[] = {
    {"seconds", "120", 120s},
    {"zero", "0", 0s},
    {"leading zeros", "007", 7s},
    {"whitespace around", " \t30 \r\n", 30s},
    {"a day exactly", "86400", 24h},
    {"beyond a day is a day", "86401", 24h},
    {"beyond any integer", "99999999999999999999999999999999", 24h},
    {"negative", "-5", std::nullopt},
    {"plus sign", "+5", std::nullopt},
    {"fraction", "1.5", std::nullopt},
    {"unit after the number", "5 s", std::nullopt},
    {"digits inside spaces", "1 2", std::nullopt},
    {"junk", "soon", std::nullopt},
    {"empty", "", std::nullopt},
    {"only whitespace", "  \t ", std::nullopt},
    {"NUL inside", "Sun, 01 Jun 2025 12:02:00 GMT\0junk"s, std::nullopt},
    {"IMF-fixdate ahead", "Sun, 01 Jun 2025 12:02:00 GMT", 120s},
    {"IMF-fixdate now", "Sun, 01 Jun 2025 12:00:00 GMT", 0s},
    {"IMF-fixdate past", "Sun, 01 Jun 2025 11:00:00 GMT", 0s},
    {"IMF-fixdate long past", "Thu, 01 Jan 1970 00:00:00 GMT", 0s},
    {"IMF-fixdate more than a day ahead", "Tue, 03 Jun 2025 12:00:00 GMT", 24h},
    {"IMF-fixdate with whitespace", "  Sun, 01 Jun 2025 12:00:05 GMT ", 5s},
    {"RFC 850", "Sunday, 01-Jun-25 12:00:30 GMT", 30s},
    {"asctime", "Sun Jun  1 12:01:00 2025", 60s},
    {"a date the clock can't hold", "Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
};

TEST(RetryAfterTest, ReadsSecondsAndHttpDates) {
  for (const auto& c : kCases) EXPECT_EQ(parseRetryAfter(c.header, kNow), c.expected) << c.label;
}

// A date has whole-second precision but now need not. 12:00:10 minus 12:00:00.250 is 9750ms, so
// the wait is not rounded to whole seconds.
TEST(RetryAfterTest, WaitFromADateIsExactToTheClock) {
  const auto now = kNow + 250ms;
  EXPECT_EQ(parseRetryAfter("Sun, 01 Jun 2025 12:00:10 GMT", now), 9750ms);
}

}  // namespace
}  // namespace pulsegram
