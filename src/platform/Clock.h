#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace pulsegram::platform {

/// The library's one notion of time: dates it records and every delay it schedules.
using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

/// A source of "now". Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

/// The wall clock.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

/// A clock that only moves when told to; timers due by the new time fire on `advance`.
/// Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{std::chrono::seconds{1'600'000'000}});
  TimePoint now() const override;
  void set(TimePoint time);
  void advance(Duration by);

 private:
  std::atomic<Duration::rep> ticks_;
};

/// The clock in force (the system clock unless a test or host installed another).
std::shared_ptr<Clock> clock();

/// Installs `replacement` (nullptr restores the system clock) and wakes pending timers so they
/// re-read the time. Thread-safe.
void setClock(std::shared_ptr<Clock> replacement);

/// Shorthand for clock()->now().
TimePoint now();

/// Called after the time in force may have jumped (a manual clock moved, a clock replaced).
/// Used by the timer service; observers are never removed.
void addClockChangeListener(std::function<void()> listener);

}  // namespace pulsegram::platform
