/*
 * Checks that a Value built from any system_clock time point reports kind date, keeps a
 * microsecond time point only for years 1 through 9999, and that AttributeValue::make turns it
 * into millisecond UTC text tagged date or refuses it with invalidValueType. One table drives the
 * range test through the sentAs helper. A second test checks that microseconds round-trip exactly
 * and that finer ticks floor.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ratio>
#include <string>

#include <gtest/gtest.h>
#include <pulsegram/Value.h>

#include "model/AttributeValue.h"
#include "model/DateViewModel.h"

namespace pulsegram {
namespace {

using namespace std::chrono;
using Microseconds = sys_time<microseconds>;

// What a date value is sent as, or nothing when it is refused.
std::optional<std::string> sentAs(const Value& value) {
  // AttributeValue::make gives either an ok result, whose typed value is reached through ->, or an
  // error. Any refusal other than invalidValueType fails the test, but nullopt is still returned
  // so the caller's comparison reports the case as well.
  auto typed = AttributeValue::make(value);
  if (!typed.ok()) {
    EXPECT_EQ(typed.error(), AttributeDataTypeError::invalidValueType);
    return std::nullopt;
  }
  // An accepted date must be tagged date for the server, and its text comes from stringValue.
  EXPECT_EQ(typed->valueType(), AttributeValue::ServerAttributeValueType::date);
  return typed->stringValue();
}

// One row: label names the row in failure messages; expected is the exact text sent, or nullopt
// when the value must be refused.
struct DateCase {
  const char* label;
  Value value;
  std::optional<std::string> expected;
};

using Years = duration<std::int64_t, std::ratio<31'556'952>>;  // Gregorian years
using OddTicks = duration<std::int64_t, std::ratio<1, 111>>;   // a tick no power of ten divides
// Its factor to microseconds is too large to multiply exactly within 64 bits.
using PrimeTicks = duration<std::int64_t, std::ratio<999'999'937, 999'999'929>>;
using UnsignedSeconds = duration<std::uint64_t>;
using DoubleSeconds = duration<double>;

// Rows probe both edges of years 1 to 9999, the edges of the nanosecond clock, and tick types that
// are not decimal, unsigned or floating. Worked example: PrimeTicks{1'600'000'000} is 1.6e9 ×
// 999'999'937/999'999'929 s, about 12.8 s past 12:26:40, hence 12:26:52.800. OddTicks{-1} is
// −1/111 s, about −9.009 ms, which floors to −10 ms and gives 23:59:59.990.
const DateCase kCases[] = {
    {"first day of year 1", sys_days{year{1} / 1 / 1}, "0001-01-01T00:00:00.000Z"},
    {"leap day of 1600", sys_days{1600y / February / 29} + 12h, "1600-02-29T12:00:00.000Z"},
    {"a day before nanoseconds begin", sys_days{1677y / September / 20}, "1677-09-20T00:00:00.000Z"},
    {"earliest nanosecond date", sys_time<nanoseconds>::min(), "1677-09-21T00:12:43.145Z"},
    {"latest nanosecond date", sys_time<nanoseconds>::max(), "2262-04-11T23:47:16.854Z"},
    {"a day after nanoseconds end", sys_days{2262y / April / 12}, "2262-04-12T00:00:00.000Z"},
    {"placeholder end of time", sys_days{9999y / December / 31}, "9999-12-31T00:00:00.000Z"},
    {"last microsecond of 9999", Microseconds{sys_days{year{10000} / 1 / 1}} - 1us,
     "9999-12-31T23:59:59.999Z"},
    {"just before 1970", Microseconds{} - 1us, "1969-12-31T23:59:59.999Z"},
    {"seconds", sys_seconds{seconds{1'600'000'000}}, "2020-09-13T12:26:40.000Z"},
    {"nanoseconds floored", sys_time<nanoseconds>{nanoseconds{-1}}, "1969-12-31T23:59:59.999Z"},
    {"custom large duration", time_point<system_clock, Years>{Years{8029}}, "9999-01-01T00:46:48.000Z"},
    {"odd ticks floored", time_point<system_clock, OddTicks>{OddTicks{-1}}, "1969-12-31T23:59:59.990Z"},
    {"prime ticks", time_point<system_clock, PrimeTicks>{PrimeTicks{1'600'000'000}},
     "2020-09-13T12:26:52.800Z"},
    {"prime ticks floored", time_point<system_clock, PrimeTicks>{PrimeTicks{-1}}, "1969-12-31T23:59:58.999Z"},
    {"unsigned seconds", time_point<system_clock, UnsignedSeconds>{UnsignedSeconds{86'400}},
     "1970-01-02T00:00:00.000Z"},
    {"floating seconds", time_point<system_clock, DoubleSeconds>{DoubleSeconds{-0.5}},
     "1969-12-31T23:59:59.500Z"},
    {"year 10000", sys_days{year{10000} / 1 / 1}, std::nullopt},
    {"year 0", sys_days{year{0} / December / 31}, std::nullopt},
    {"year -1", sys_days{year{-1} / 1 / 1}, std::nullopt},
    {"last microsecond of year 0", Microseconds{sys_days{year{1} / 1 / 1}} - 1us, std::nullopt},
    {"custom large duration past 9999", time_point<system_clock, Years>{Years{8030}}, std::nullopt},
    {"largest seconds", sys_seconds{seconds::max()}, std::nullopt},
    {"smallest days", sys_days{days::min()}, std::nullopt},
    {"largest unsigned seconds", time_point<system_clock, UnsignedSeconds>{UnsignedSeconds::max()},
     std::nullopt},
    {"largest odd ticks", time_point<system_clock, OddTicks>{OddTicks::max()}, std::nullopt},
    {"NaN seconds",
     time_point<system_clock, DoubleSeconds>{DoubleSeconds{std::numeric_limits<double>::quiet_NaN()}},
     std::nullopt},
    {"infinite seconds",
     time_point<system_clock, DoubleSeconds>{DoubleSeconds{std::numeric_limits<double>::infinity()}},
     std::nullopt},
};

// Even a refused value keeps kind date; only date() is empty, and exactly when no text is
// expected.
TEST(ValueDateTest, KeepsYearsOneTo9999AndRefusesTheRest) {
  for (const auto& c : kCases) {
    EXPECT_EQ(c.value.kind(), Value::Kind::date) << c.label;
    EXPECT_EQ(c.value.date().has_value(), c.expected.has_value()) << c.label;
    EXPECT_EQ(sentAs(c.value), c.expected) << c.label;
  }
}

// Microseconds come back unchanged at both ends of the range, while finer ticks floor: 1999 ns
// gives 1 µs, not 2.
TEST(ValueDateTest, KeepsMicrosecondsExactly) {
  const Microseconds last = Microseconds{sys_days{year{10000} / 1 / 1}} - 1us;
  EXPECT_EQ(Value(last).date(), last);
  EXPECT_EQ(Value(sys_days{year{1} / 1 / 1}).date(), Microseconds{sys_days{year{1} / 1 / 1}});
  EXPECT_EQ(Value(sys_time<nanoseconds>{nanoseconds{1999}}).date(), Microseconds{1us});
}

}  // namespace
}  // namespace pulsegram
