#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Clock.h"
#include "platform/Task.h"

namespace pulsegram::platform {

/// A queue of work items run on the library's small shared worker pool (threads start lazily).
/// A serial queue runs one item at a time, in submission order; a concurrent queue runs items
/// side by side, except that a barrier item waits for the items before it and runs alone.
/// Items must not block on other items of the pool for long. All operations are thread-safe.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  enum class Kind { serial, concurrent };
  using Work = std::function<void()>;

  static std::shared_ptr<DispatchQueue> create(std::string label, Kind kind = Kind::serial);

  /// The serial main queue: items run through the main executor (by default one thread that the
  /// library owns; a host may install its own UI-thread executor, a test a hand-drained one).
  static std::shared_ptr<DispatchQueue> main();

  /// The shared concurrent background queue.
  static std::shared_ptr<DispatchQueue> globalBackground();

  /// Replaces the executor behind the main queue (empty restores the library's own thread).
  static void setMainExecutor(Executor executor);

  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }

  /// Submits `work` and returns at once.
  void async(Work work);

  /// Submits `work` as a barrier (on a serial queue the same as `async`).
  void asyncBarrier(Work work);

  /// Submits `work` and waits for it to finish. Called from an item of this same queue, it runs
  /// `work` at once instead of deadlocking.
  void sync(Work work);

  /// Submits `work` once `delay` has passed on the library's clock.
  void asyncAfter(Duration delay, Work work);

  /// An executor that submits to this queue (keeps the queue alive).
  Executor executor();

  /// Whether the calling thread is running an item of this queue.
  bool isCurrent() const;

  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

 private:
  struct Core;
  DispatchQueue(std::string label, Kind kind, Executor target);
  void submit(Work work, bool barrier);

  std::string label_;
  Kind kind_;
  std::shared_ptr<Core> core_;
};

/// A timer that submits `work` to a queue every `interval` on the library's clock, until
/// invalidated. `tolerance` is how late a tick may come; ticks are never early. Thread-safe.
class RepeatingTimer {
 public:
  RepeatingTimer(Duration interval, Duration tolerance, std::shared_ptr<DispatchQueue> queue,
                 DispatchQueue::Work work);
  ~RepeatingTimer();  // invalidates

  /// Schedules the first tick one interval from now. Calling it again restarts the interval.
  void start();
  void invalidate();

  Duration interval() const { return interval_; }
  Duration tolerance() const { return tolerance_; }

  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

 private:
  struct State;
  Duration interval_;
  Duration tolerance_;
  std::shared_ptr<State> state_;
};

/// Runs `work` on the timer thread once the library's clock reaches `due`. Returns a handle
/// whose call cancels it (a no-op once it ran). Keep `work` short: it shares one thread.
std::function<void()> scheduleAt(TimePoint due, std::function<void()> work);

/// Ends the timer thread (work not yet due never runs), then the worker pool and the default
/// main thread once they have run what is queued. From then on nothing posted or scheduled
/// runs. For the library's shutdown: call it last, from a thread of the host.
void stopDispatchThreads();

}  // namespace pulsegram::platform
