/*
 * Checks two backoff rules by table. next doubles the current delay and caps it at 120s, so 59s
 * gives 118s and 64s gives 120s. wait takes the longer of the backoff and the server's ask, under
 * the same cap.
 */
#include "dispatch/Backoff.h"

#include <gtest/gtest.h>

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using platform::Duration;

TEST(BackoffTest, DoublesFromOneSecondUpToTheTick) {
  struct Row {
    Duration current;
    Duration next;
  };
  // A zero or negative current delay starts the sequence again at 1s rather than doubling to zero
  // or a negative value.
  const Row rows[] = {
      {0s, 1s},    {-5s, 1s},   {1s, 2s},    {2s, 4s},     {32s, 64s},
      {59s, 118s}, {60s, 120s}, {64s, 120s}, {120s, 120s},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Backoff::next(row.current), row.next) << row.current.count();
  }
}

TEST(BackoffTest, WaitsForTheBackoffOrTheServersLongerAskUpToTheTick) {
  struct Row {
    const char* label;
    Duration backoff;
    std::optional<Duration> retryAfter;
    Duration wait;
  };
  // A negative ask counts as no ask. The day-long ask shows that the 120s cap bounds the server's
  // request too.
  const Row rows[] = {
      {"no ask", 1s, std::nullopt, 1s},    {"longer ask", 1s, 30s, 30s}, {"shorter ask", 8s, 2s, 8s},
      {"a date already past", 4s, 0s, 4s}, {"a day", 1s, 24h, 120s},     {"a negative ask", 2s, -10s, 2s},
      {"at the cap", 120s, 5s, 120s},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Backoff::wait(row.backoff, row.retryAfter), row.wait) << row.label;
  }
}

}  // namespace
}  // namespace pulsegram
