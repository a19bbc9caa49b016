#include "platform/DispatchQueue.h"
#include "platform/ThreadPriority.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace pulsegram::platform {
namespace {

// Runs an item and swallows what it throws: a failing item must not end the process.
void runGuarded(const std::function<void()>& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}

// Joins `threads`, except the calling thread's own (it is on its way out), which is let go.
void joinAll(std::vector<std::thread>& threads) {
  for (auto& thread : threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  threads.clear();
}

// Sets `stopping` (guarded by `mutex`), wakes the thread's loop, which then returns, and joins it.
void stopThread(std::mutex& mutex, std::condition_variable& wake, bool& stopping, std::thread& thread) {
  std::vector<std::thread> stopped;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    if (thread.joinable()) stopped.push_back(std::move(thread));
  }
  wake.notify_all();
  joinAll(stopped);
}

/// A fixed handful of threads, started on first use. A process may exit with them blocked
/// (nothing they touch is ever destroyed); `stop` ends them for a library that is unloaded.
class WorkerPool {
 public:
  static WorkerPool& shared() {
    static auto* pool = new WorkerPool;
    return *pool;
  }

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // shut down: nothing runs any more
      items_.push_back(std::move(work));
      if (threads_.size() < maxThreads_ && idle_ == 0) threads_.emplace_back([this] { loop(); });
    }
    wake_.notify_one();
  }

  /// Lets the threads finish the work already queued, then ends them; work posted from then on
  /// is dropped.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    joinAll(threads);
  }

 private:
  WorkerPool() : maxThreads_(std::clamp(std::thread::hardware_concurrency() * 2, 4u, 8u)) {}

  void loop() {
    // The pool runs the library's background work (storing, sending, answers): it yields to the
    // host's threads.
    runAtBackgroundPriority();
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return !items_.empty() || stopping_; });
      --idle_;
      if (items_.empty()) return;  // stopping, with nothing left to do
      auto work = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      runGuarded(work);
      work = nullptr;
      lock.lock();
    }
  }

  const unsigned maxThreads_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::deque<std::function<void()>> items_;
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

/// One thread that runs work when the library's clock reaches its due time.
class TimerService {
 public:
  static TimerService& shared() {
    static auto* service = [] {
      auto* created = new TimerService;
      addClockChangeListener([created] { created->poke(); });
      return created;
    }();
    return *service;
  }

  std::function<void()> schedule(TimePoint due, std::function<void()> work) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return [] {};  // shut down: it would never run
      entries_.push(Entry{due, sequence_++, std::move(work), cancelled});
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    wake_.notify_one();
    return [cancelled] { cancelled->store(true); };
  }

  /// Ends the thread; work not yet due never runs.
  void stop() { stopThread(mutex_, wake_, stopping_, thread_); }

  void poke() {
    { std::lock_guard lock(mutex_); }
    wake_.notify_one();
  }

 private:
  struct Entry {
    TimePoint due;
    std::uint64_t sequence;
    std::function<void()> work;
    std::shared_ptr<std::atomic<bool>> cancelled;
    bool operator>(const Entry& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopping_) return;
      if (entries_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto wait = entries_.top().due - now();
      if (wait > Duration::zero()) {
        // Real time stands in for the clock's time; a manual clock pokes us when it moves.
        wake_.wait_for(lock, std::min<Duration>(wait, std::chrono::hours(1)));
        continue;
      }
      auto entry = entries_.top();
      entries_.pop();
      lock.unlock();
      if (!entry.cancelled->load()) runGuarded(entry.work);
      lock.lock();
    }
  }

  std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries_;
  std::uint64_t sequence_ = 0;
  std::thread thread_;
  bool stopping_ = false;
};

/// The library's default main thread: one thread running items in order.
class MainThread {
 public:
  static MainThread& shared() {
    static auto* thread = new MainThread;
    return *thread;
  }

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // shut down: nothing runs any more
      items_.push_back(std::move(work));
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    wake_.notify_one();
  }

  /// Lets the thread finish the work queued, then ends it.
  void stop() { stopThread(mutex_, wake_, stopping_, thread_); }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !items_.empty() || stopping_; });
      if (items_.empty()) return;  // stopping, with nothing left to do
      auto work = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      runGuarded(work);
      work = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::deque<std::function<void()>> items_;
  std::thread thread_;
  bool stopping_ = false;
};

struct MainExecutorSlot {
  std::mutex mutex;  // guards executor
  Executor executor;
};

MainExecutorSlot& mainExecutorSlot() {
  static auto* slot = new MainExecutorSlot;
  return *slot;
}

void postToMain(std::function<void()> work) {
  Executor executor;
  {
    std::lock_guard lock(mainExecutorSlot().mutex);
    executor = mainExecutorSlot().executor;
  }
  if (executor) {
    executor(std::move(work));
  } else {
    MainThread::shared().post(std::move(work));
  }
}

void postToPool(std::function<void()> work) { WorkerPool::shared().post(std::move(work)); }

thread_local const void* currentQueueCore = nullptr;

}  // namespace

struct DispatchQueue::Core : std::enable_shared_from_this<DispatchQueue::Core> {
  struct Item {
    Work work;
    bool barrier;
  };

  Core(Kind queueKind, Executor queueTarget) : kind(queueKind), target(std::move(queueTarget)) {}

  const Kind kind;
  const Executor target;  // where this queue's items are run
  std::mutex mutex;       // guards the fields below
  std::deque<Item> items;
  bool draining = false;  // serial: a drain job is posted
  int running = 0;        // concurrent: items running
  bool barrierRunning = false;

  void push(Work work, bool barrier) {
    std::unique_lock lock(mutex);
    items.push_back(Item{std::move(work), barrier && kind == Kind::concurrent});
    if (kind == Kind::serial) {
      if (draining) return;
      draining = true;
      lock.unlock();
      target([self = shared_from_this()] { self->drain(); });
    } else {
      pump(lock);
    }
  }

  // Serial queues: run items one after another; yield the thread after a few so that one busy
  // queue can't starve the others.
  void drain() {
    for (int ran = 0;; ++ran) {
      Work work;
      {
        std::lock_guard lock(mutex);
        if (items.empty()) {
          draining = false;
          return;
        }
        if (ran == 64) {
          target([self = shared_from_this()] { self->drain(); });
          return;
        }
        work = std::move(items.front().work);
        items.pop_front();
      }
      run(work);
    }
  }

  // Concurrent queues: start what may start now. Called with the lock held.
  void pump(std::unique_lock<std::mutex>& lock) {
    std::vector<std::pair<Work, bool>> toStart;
    while (!items.empty() && !barrierRunning) {
      if (items.front().barrier) {
        if (running > 0) break;
        barrierRunning = true;
      } else {
        ++running;
      }
      toStart.emplace_back(std::move(items.front().work), items.front().barrier);
      items.pop_front();
    }
    lock.unlock();
    for (auto& [work, barrier] : toStart) {
      target([self = shared_from_this(), work = std::move(work), barrier = barrier] {
        self->run(work);
        std::unique_lock relock(self->mutex);
        if (barrier) {
          self->barrierRunning = false;
        } else {
          --self->running;
        }
        self->pump(relock);
      });
    }
  }

  void run(const Work& work) {
    const void* previous = currentQueueCore;
    currentQueueCore = this;
    runGuarded(work);
    currentQueueCore = previous;
  }
};

DispatchQueue::DispatchQueue(std::string label, Kind kind, Executor target)
    : label_(std::move(label)), kind_(kind), core_(std::make_shared<Core>(kind, std::move(target))) {}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label, Kind kind) {
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(label), kind, postToPool));
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  static auto* queue =
      new std::shared_ptr<DispatchQueue>(new DispatchQueue("com.pulsegram.main", Kind::serial, postToMain));
  return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::globalBackground() {
  static auto* queue =
      new std::shared_ptr<DispatchQueue>(create("com.pulsegram.global-background", Kind::concurrent));
  return *queue;
}

void DispatchQueue::setMainExecutor(Executor executor) {
  std::lock_guard lock(mainExecutorSlot().mutex);
  mainExecutorSlot().executor = std::move(executor);
}

void DispatchQueue::async(Work work) { submit(std::move(work), false); }

void DispatchQueue::asyncBarrier(Work work) { submit(std::move(work), true); }

void DispatchQueue::submit(Work work, bool barrier) { core_->push(std::move(work), barrier); }

void DispatchQueue::sync(Work work) {
  if (isCurrent()) {
    runGuarded(work);
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  submit(
      [&work, &done] {
        runGuarded(work);
        done.set_value();
      },
      false);
  finished.wait();
}

void DispatchQueue::asyncAfter(Duration delay, Work work) {
  scheduleAt(now() + delay,
             [self = shared_from_this(), work = std::move(work)]() mutable { self->async(std::move(work)); });
}

Executor DispatchQueue::executor() {
  return [self = shared_from_this()](std::function<void()> work) { self->async(std::move(work)); };
}

bool DispatchQueue::isCurrent() const { return currentQueueCore == core_.get(); }

std::function<void()> scheduleAt(TimePoint due, std::function<void()> work) {
  return TimerService::shared().schedule(due, std::move(work));
}

void stopDispatchThreads() {
  // The timer first: it would only post more work to the pool.
  TimerService::shared().stop();
  WorkerPool::shared().stop();
  MainThread::shared().stop();
}

struct RepeatingTimer::State : std::enable_shared_from_this<RepeatingTimer::State> {
  std::mutex mutex;  // guards generation and cancelTick
  std::uint64_t generation = 0;
  std::function<void()> cancelTick;
  Duration interval{};
  std::shared_ptr<DispatchQueue> queue;
  DispatchQueue::Work work;

  void arm(TimePoint due, std::uint64_t forGeneration) {
    std::weak_ptr<State> weak = shared_from_this();
    auto cancel = scheduleAt(due, [weak, due, forGeneration] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex);
        if (self->generation != forGeneration) return;
      }
      self->queue->async(self->work);
      // Next tick one interval after this one; after a long stall, one interval from now.
      auto next = std::max(due + self->interval, now());
      self->arm(next, forGeneration);
    });
    std::lock_guard lock(mutex);
    if (generation == forGeneration) {
      cancelTick = std::move(cancel);
    } else {
      cancel();
    }
  }
};

RepeatingTimer::RepeatingTimer(Duration interval, Duration tolerance, std::shared_ptr<DispatchQueue> queue,
                               DispatchQueue::Work work)
    : interval_(interval), tolerance_(tolerance), state_(std::make_shared<State>()) {
  state_->interval = interval;
  state_->queue = std::move(queue);
  state_->work = std::move(work);
}

RepeatingTimer::~RepeatingTimer() { invalidate(); }

void RepeatingTimer::start() {
  std::uint64_t generation;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelTick) state_->cancelTick();
    generation = ++state_->generation;
  }
  state_->arm(now() + interval_, generation);
}

void RepeatingTimer::invalidate() {
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  if (state_->cancelTick) state_->cancelTick();
  state_->cancelTick = nullptr;
}

}  // namespace pulsegram::platform
