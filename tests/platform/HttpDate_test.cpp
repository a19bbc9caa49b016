/*
 * Tests that parseHttpDate reads the three HTTP date forms as one instant, and maps the epoch to a
 * default TimePoint. Empty text, junk, trailing bytes and a year-9999 date all give nullopt.
 */
#include "platform/HttpDate.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace pulsegram::platform {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

TEST(HttpDateTest, ReadsEveryHttpDateForm) {
  const TimePoint expected = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parseHttpDate(text), expected) << text;
  }
  EXPECT_EQ(parseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT"), TimePoint{});
}

TEST(HttpDateTest, RefusesWhatIsNoDate) {
  // The s suffix keeps the embedded NUL and the tail after it, so a valid date followed by extra
  // bytes must be refused.
  for (const std::string& text :
       {""s, "garbage"s, "Sun, 06 Nov 1994 08:49:37 GMT\0tail"s, "Fri, 31 Dec 9999 23:59:59 GMT"s}) {
    EXPECT_EQ(parseHttpDate(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace pulsegram::platform
