/*
 * Checks DispatchQueue's scheduling rules. Serial queues run items one at a time in the order
 * given, and concurrent queues run them side by side. A barrier waits for earlier items and holds
 * back later ones, a nested sync runs in place, and a thrown exception doesn't stop the queue. The
 * main queue hands work to whatever executor is installed. The ManualClock fixture installs a
 * clock through setClock, so asyncAfter, RepeatingTimer and scheduleAt fire only when a test
 * advances that clock. On a serial queue an empty sync serves as a fence: its return shows that
 * every earlier item has ended.
 */
#include "platform/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "support/TestSupport.h"

namespace pulsegram::platform {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// Each item adds one to inside on entry, so a nonzero earlier value means another item was still
// running. 500 items give overlap many chances to show.
TEST(DispatchQueueTest, SerialQueueRunsOneItemAtATimeInOrder) {
  auto queue = DispatchQueue::create("test.serial");
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;  // touched only by the queue's items
  for (int i = 0; i < 500; ++i) {
    queue->async([&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      inside.fetch_sub(1);
    });
  }
  // This returns only after the 500 items before it, so order is complete and can be read without
  // a lock.
  queue->sync([] {});
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
}

// Each item waits up to 5s for arrived to reach 2. If the queue ran them one after the other, the
// first would time out and sawTheOther would end at 1.
TEST(DispatchQueueTest, ConcurrentQueueRunsItemsSideBySide) {
  auto queue = DispatchQueue::create("test.concurrent", DispatchQueue::Kind::concurrent);
  std::atomic<int> arrived{0};
  std::atomic<int> sawTheOther{0};
  for (int i = 0; i < 2; ++i) {
    queue->async([&] {
      arrived.fetch_add(1);
      // Each waits for the other: only possible when both run at once.
      if (waitUntil([&] { return arrived.load() == 2; }, 5s)) sawTheOther.fetch_add(1);
    });
  }
  // A barrier runs only after both items ended (the test's locals must outlive them).
  std::atomic<bool> drained{false};
  queue->asyncBarrier([&] { drained = true; });
  ASSERT_TRUE(waitUntil([&] { return drained.load(); }));
  EXPECT_EQ(sawTheOther.load(), 2);
}

TEST(DispatchQueueTest, BarrierWaitsForEarlierItemsAndRunsAlone) {
  auto queue = DispatchQueue::create("test.barrier", DispatchQueue::Kind::concurrent);
  std::atomic<int> running{0};
  std::atomic<int> finishedBefore{0};
  std::atomic<bool> barrierAlone{true};
  std::atomic<int> seenByBarrier{-1};
  std::atomic<bool> laterRanBeforeBarrier{false};
  std::atomic<bool> barrierDone{false};
  for (int i = 0; i < 8; ++i) {
    queue->async([&] {
      running.fetch_add(1);
      finishedBefore.fetch_add(1);
      running.fetch_sub(1);
    });
  }
  // The barrier notes whether any earlier item is mid-run and how many have finished. It expects 8
  // finished and none running.
  queue->asyncBarrier([&] {
    if (running.load() != 0) barrierAlone = false;
    seenByBarrier = finishedBefore.load();
    barrierDone = true;
  });
  // This was submitted after the barrier, so it must not start before barrierDone is set.
  queue->async([&] {
    if (!barrierDone.load()) laterRanBeforeBarrier = true;
  });
  queue->sync([] {});
  // Waits on the flag the barrier sets rather than trusting the sync alone to have followed the
  // barrier.
  ASSERT_TRUE(waitUntil([&] { return barrierDone.load(); }));
  EXPECT_TRUE(barrierAlone.load());
  EXPECT_EQ(seenByBarrier.load(), 8);
  EXPECT_FALSE(laterRanBeforeBarrier.load());
}

// The outer item is running when the inner sync is called. The test ends only if the inner block
// runs in place, because waiting for the outer item to finish would never end.
TEST(DispatchQueueTest, SyncFromInsideTheSameQueueRunsInsteadOfDeadlocking) {
  auto queue = DispatchQueue::create("test.reentrant");
  bool inner = false;
  queue->sync([&] { queue->sync([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

TEST(DispatchQueueTest, ThrowingItemDoesNotStopTheQueue) {
  auto queue = DispatchQueue::create("test.throwing");
  // This throws before the sync below is queued, so ran being true shows the queue went on past
  // the failure.
  queue->async([] { throw std::runtime_error("item failed"); });
  bool ran = false;
  queue->sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(DispatchQueueTest, MainQueueUsesTheInstalledExecutor) {
  std::mutex mutex;
  std::vector<std::function<void()>> handed;
  // The executor stores work instead of running it. This shows that main() passes items through
  // it, and nothing runs until a test calls them by hand.
  DispatchQueue::setMainExecutor([&](std::function<void()> work) {
    std::lock_guard lock(mutex);
    handed.push_back(std::move(work));
  });
  bool ran = false;
  DispatchQueue::main()->async([&] { ran = true; });
  std::vector<std::function<void()>> toRun;
  {
    std::lock_guard lock(mutex);
    toRun.swap(handed);
  }
  ASSERT_EQ(toRun.size(), 1u);
  EXPECT_FALSE(ran);
  toRun.front()();  // drained by hand, as a host's UI loop would
  EXPECT_TRUE(ran);
  // Removes the executor so later tests don't hand work to a lambda holding this test's dead
  // locals.
  DispatchQueue::setMainExecutor(nullptr);
}

// Each test gets a fresh ManualClock, installed before it runs and removed after, so time moves
// only through advance.
class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { setClock(clock_); }
  void TearDown() override { setClock(nullptr); }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(ManualClockTest, AsyncAfterWaitsForTheClockNotForRealTime) {
  auto queue = DispatchQueue::create("test.after");
  std::atomic<bool> ran{false};
  queue->asyncAfter(45s, [&] { ran = true; });
  // One second short of the 45s delay. The sync lets any item already submitted run, so ran still
  // being false means none was submitted. The next advance lands exactly on the deadline, which
  // counts as due.
  clock_->advance(44s);
  queue->sync([] {});
  EXPECT_FALSE(ran.load());
  clock_->advance(1s);
  EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
}

TEST_F(ManualClockTest, RepeatingTimerTicksEveryIntervalUntilInvalidated) {
  auto queue = DispatchQueue::create("test.timer");
  std::atomic<int> ticks{0};
  RepeatingTimer timer(120s, 100ms, queue, [&] { ++ticks; });
  timer.start();
  // 119s is just short of the first 120s interval. After that, each advance by a whole interval
  // should add exactly one tick: 1, 2, then 3.
  clock_->advance(119s);
  queue->sync([] {});
  EXPECT_EQ(ticks.load(), 0);
  for (int expected = 1; expected <= 3; ++expected) {
    clock_->advance(120s);
    ASSERT_TRUE(waitUntil([&] { return ticks.load() == expected; })) << expected;
  }
  timer.invalidate();
  clock_->advance(600s);
  // A tick that slipped through invalidation would be submitted right after the advance.
  scheduleAt(now(), [] {});
  queue->sync([] {});
  // Had the timer survived invalidation, the 600s advance would have added up to five more ticks.
  EXPECT_EQ(ticks.load(), 3);
}

TEST_F(ManualClockTest, CancelledScheduleNeverRuns) {
  std::atomic<bool> ran{false};
  std::atomic<bool> later{false};
  // The schedule at 11s proves the clock passed 10s and that due work ran. So ran staying false
  // means the cancel held.
  auto cancel = scheduleAt(now() + 10s, [&] { ran = true; });
  scheduleAt(now() + 11s, [&] { later = true; });
  cancel();
  clock_->advance(20s);
  ASSERT_TRUE(waitUntil([&] { return later.load(); }));
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace pulsegram::platform
