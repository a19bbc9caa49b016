/*
 * Checks that DateViewModel renders a stored instant two ways: as a UTC ISO 8601 string with
 * milliseconds, and as a medium date in the current locale and time zone. The kIsoCases table
 * serves three tests: a plain check, a run under shifted process time zones and another locale,
 * and a run from four threads at once. The platform locale and zone overrides are process-wide, so
 * each test that sets them puts both back to the empty identifier before it ends.
 * ScopedTimeZoneVariable restores TZ when it leaves scope.
 */
#include "model/DateViewModel.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Locale.h"

namespace pulsegram {
namespace {

using namespace std::chrono;

// Sets the process's TZ variable for one test and puts the old one back.
class ScopedTimeZoneVariable {
 public:
  explicit ScopedTimeZoneVariable(const char* zone) {
    // The old value is copied into a string before setenv, since the pointer getenv returned may
    // not survive the change.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // tzset makes the C library reread TZ; without it, local-time conversions would keep the
    // previous zone.
    tzset();
  }
  ~ScopedTimeZoneVariable() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct IsoCase {
  const char* label;
  Date date;
  const char* expected;
};

// The sub-millisecond and pre-1970 rows require flooring, not rounding or truncation toward zero:
// one nanosecond before the epoch must show 23:59:59.999 of the previous day, and 500ms minus 1ns
// shows .499.
const IsoCase kIsoCases[] = {
    {"epoch", Date{}, "1970-01-01T00:00:00.000Z"},
    {"example", sys_days{2021y / March / 4} + 5h + 6min + 7s + 89ms, "2021-03-04T05:06:07.089Z"},
    {"sub-millisecond part truncated", sys_days{2021y / March / 4} + 5h + 6min + 7s + 89999999ns,
     "2021-03-04T05:06:07.089Z"},
    {"never rounds into the next year", sys_days{2020y / December / 31} + 23h + 59min + 59s + 999999999ns,
     "2020-12-31T23:59:59.999Z"},
    {"leap day", sys_days{2000y / February / 29} + 12h, "2000-02-29T12:00:00.000Z"},
    {"one nanosecond before 1970", Date{} - 1ns, "1969-12-31T23:59:59.999Z"},
    {"before 1970 with milliseconds", sys_days{1969y / July / 20} + 20h + 17min + 40s + 500ms + 1ns,
     "1969-07-20T20:17:40.500Z"},
    {"before 1970, sub-millisecond", sys_days{1969y / July / 20} + 20h + 17min + 40s + 500ms - 1ns,
     "1969-07-20T20:17:40.499Z"},
    {"year below 1000 keeps four digits", sys_days{1700y / January / 2}, "1700-01-02T00:00:00.000Z"},
    {"earliest date", Date::min(), "1677-09-21T00:12:43.145Z"},
    {"latest date", Date::max(), "2262-04-11T23:47:16.854Z"},
};

TEST(DateViewModelTest, RendersIso8601InUtc) {
  for (const auto& c : kIsoCases) {
    const DateViewModel model(c.date);
    EXPECT_EQ(model.isoString(), c.expected) << c.label;
    // The model keeps floored microseconds, so Date{} - 1ns comes back as minus one microsecond,
    // not zero.
    EXPECT_EQ(model.date(), floor<microseconds>(c.date)) << c.label;
  }
}

TEST(DateViewModelTest, RenderingIgnoresProcessTimeZoneAndLocale) {
  // Offsets of half an hour, +14 and -12 hours would shift the rendered fields if the local zone
  // leaked into the ISO string.
  for (const char* zone : {"Asia/Kolkata", "America/St_Johns", "Pacific/Kiritimati", "Etc/GMT+12"}) {
    ScopedTimeZoneVariable tz(zone);
    platform::setCurrentTimeZoneIdentifier(zone);
    platform::setCurrentLocaleIdentifier("ar_EG");  // a locale with its own digits and calendar
    for (const auto& c : kIsoCases) EXPECT_EQ(DateViewModel(c.date).isoString(), c.expected) << zone;
  }
  platform::setCurrentTimeZoneIdentifier("");
  platform::setCurrentLocaleIdentifier("");
}

TEST(DateViewModelTest, RendersFromManyThreads) {
  std::vector<std::thread> threads;
  // Each thread writes only its own counter, so no element is shared, and the vector is read only
  // after every join.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 500; ++i) {
        for (const auto& c : kIsoCases) {
          if (DateViewModel(c.date).isoString() != c.expected) ++mismatches[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(DateViewModelTest, DescriptionUsesMediumDateOfCurrentLocaleAndTimeZone) {
  // 23:30 UTC on 4 March is already 5 March in Tokyo.
  const DateViewModel model(sys_days{2021y / March / 4} + 23h + 30min);
  struct Case {
    const char* locale;
    const char* zone;
    const char* expected;
  };
  const Case cases[] = {
      {"en_US", "UTC", "Mar 4, 2021"},
      {"en_US", "Asia/Tokyo", "Mar 5, 2021"},
      {"de_DE", "Asia/Tokyo", "05.03.2021"},
      {"en_US", "America/Los_Angeles", "Mar 4, 2021"},
  };
  for (const auto& c : cases) {
    platform::setCurrentLocaleIdentifier(c.locale);
    platform::setCurrentTimeZoneIdentifier(c.zone);
    EXPECT_EQ(model.description(), c.expected) << c.locale << " " << c.zone;
  }
  // An empty identifier drops the zone override, so the next description falls back to the process
  // TZ set below.
  platform::setCurrentTimeZoneIdentifier("");
  {
    // Without an override, the device's zone is the process's.
    ScopedTimeZoneVariable tz("Asia/Tokyo");
    EXPECT_EQ(model.description(), "Mar 5, 2021");
  }
  platform::setCurrentLocaleIdentifier("");
}

}  // namespace
}  // namespace pulsegram
