/*
 * Keeps the process-wide clock and a list of change listeners in one never-destroyed registry.
 * Moving a ManualClock or replacing the clock calls every listener, so timers re-read the time.
 */
#include "platform/Clock.h"

#include <mutex>
#include <vector>

namespace pulsegram::platform {
namespace {

struct ClockRegistry {
  std::mutex mutex;  // guards both fields
  std::shared_ptr<Clock> current = std::make_shared<SystemClock>();
  std::vector<std::function<void()>> listeners;
};

ClockRegistry& registry() {
  static auto* instance = new ClockRegistry;  // never destroyed: timer threads may outlive main
  return *instance;
}

void notifyListeners() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(registry().mutex);
    // Listeners are copied and run outside the lock, so a listener may call clock() or add
    // listeners without deadlocking.
    listeners = registry().listeners;
  }
  for (auto& listener : listeners) listener();
}

}  // namespace

ManualClock::ManualClock(TimePoint start) : ticks_(start.time_since_epoch().count()) {}

TimePoint ManualClock::now() const { return TimePoint{Duration{ticks_.load()}}; }

void ManualClock::set(TimePoint time) {
  ticks_.store(time.time_since_epoch().count());
  notifyListeners();
}

void ManualClock::advance(Duration by) {
  // An atomic add, so concurrent advances from several threads all count.
  ticks_.fetch_add(by.count());
  notifyListeners();
}

std::shared_ptr<Clock> clock() {
  std::lock_guard lock(registry().mutex);
  return registry().current;
}

void setClock(std::shared_ptr<Clock> replacement) {
  {
    std::lock_guard lock(registry().mutex);
    // nullptr installs a fresh system clock, so clock() never returns null.
    registry().current = replacement ? std::move(replacement) : std::make_shared<SystemClock>();
  }
  notifyListeners();
}

// Each call takes the registry lock to copy the shared pointer.
TimePoint now() { return clock()->now(); }

void addClockChangeListener(std::function<void()> listener) {
  std::lock_guard lock(registry().mutex);
  registry().listeners.push_back(std::move(listener));
}

}  // namespace pulsegram::platform
