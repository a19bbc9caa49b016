/*
 * Tests Task and TaskCompletionSource. A source completes its task once, with the first result or
 * error; later attempts return false. Continuations run at once on an already completed task,
 * otherwise on the completing thread or on a given executor. A continuation that returns a task
 * finishes with that inner task. continueWithSuccess passes errors through, and whenAll reports
 * the first error in list order.
 */
#include "platform/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/DispatchQueue.h"

namespace pulsegram::platform {
namespace {

using namespace std::chrono_literals;

// Errors are built with domain "Test", so a code can show which source failed.
Error sampleError(long code = 7) { return makeError("Test", code); }

TEST(TaskTest, CompletesOnceWithTheFirstOutcome) {
  TaskCompletionSource<int> source;
  int runs = 0;
  // The continuation is registered before completion, so it runs inside setResult(1).
  auto follow = source.task().continueWith([&](const Task<int>& task) {
    ++runs;
    return *task.result();
  });
  EXPECT_FALSE(source.task().isCompleted());
  EXPECT_TRUE(source.setResult(1));
  EXPECT_FALSE(source.setResult(2));
  EXPECT_FALSE(source.trySetError(sampleError()));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(*source.task().result(), 1);
  EXPECT_FALSE(source.task().isFaulted());
  EXPECT_EQ(*follow.result(), 1);
}

TEST(TaskTest, ErrorFaultsAndLaterResultIsIgnored) {
  TaskCompletionSource<std::string> source;
  EXPECT_TRUE(source.trySetError(sampleError(3)));
  EXPECT_FALSE(source.setResult("late"));
  EXPECT_TRUE(source.task().isFaulted());
  EXPECT_FALSE(source.task().result().has_value());
  EXPECT_EQ(source.task().error()->code, 3);
}

TEST(TaskTest, ContinuationOnCompletedTaskRunsAtOnceOnCaller) {
  auto task = Task<int>::fromResult(4);
  auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  // The task is already complete, so the continuation runs at once, inside continueWith; 4 * 2
  // gives 8.
  auto next = task.continueWith([&](const Task<int>& t) {
    ranOn = std::this_thread::get_id();
    return *t.result() * 2;
  });
  EXPECT_EQ(ranOn, caller);
  EXPECT_EQ(*next.result(), 8);
}

TEST(TaskTest, ContinuationRunsOnCompletingThreadUnlessExecutorGiven) {
  TaskCompletionSource<void> source;
  std::thread::id plain, onQueue;
  auto queue = DispatchQueue::create("test.executor");
  // With no executor, this runs inside setResult on the completing thread, before the join
  // returns.
  auto a = source.task().continueWith([&](const Task<void>&) { plain = std::this_thread::get_id(); });
  auto b = source.task().continueWith([&](const Task<void>&) { onQueue = std::this_thread::get_id(); },
                                      queue->executor());
  std::thread::id completer;
  std::thread([&] {
    completer = std::this_thread::get_id();
    source.setResult();
  }).join();
  // Only b needs waiting for; a finished while the other thread was still running.
  ASSERT_TRUE(b.waitFor(5s));
  EXPECT_EQ(plain, completer);
  EXPECT_NE(onQueue, completer);
}

TEST(TaskTest, ContinueWithReturningTaskEndsAsThatTaskEnds) {
  TaskCompletionSource<int> first;
  TaskCompletionSource<int> inner;
  auto chained = first.task().continueWith([&](const Task<int>&) { return inner.task(); });
  first.setResult(1);
  // The outer task stays open until the returned inner task completes, then takes its error code
  // 9.
  EXPECT_FALSE(chained.isCompleted());
  inner.trySetError(sampleError(9));
  ASSERT_TRUE(chained.isCompleted());
  EXPECT_EQ(chained.error()->code, 9);
}

TEST(TaskTest, ContinueWithSuccessSkipsOnErrorAndPassesItThrough) {
  int runs = 0;
  // The failed source skips the lambda, and the result keeps code 5.
  auto failed = Task<int>::fromError(sampleError(5)).continueWithSuccess([&](const Task<int>&) {
    ++runs;
    return std::string("never");
  });
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(failed.error()->code, 5);

  auto succeeded = Task<int>::fromResult(2).continueWithSuccess([&](const Task<int>& t) {
    ++runs;
    // The returned task is unwrapped, so the result is "2", not a nested task.
    return Task<std::string>::fromResult(std::to_string(*t.result()));
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(*succeeded.result(), "2");
}

TEST(TaskTest, ThrowingContinuationFaultsItsTask) {
  auto next = Task<int>::fromResult(1).continueWith(
      [](const Task<int>&) -> int { throw std::runtime_error("boom"); });
  ASSERT_TRUE(next.isFaulted());
  // The exception's message becomes the fault's localizedDescription.
  EXPECT_EQ(next.error()->localizedDescription, "boom");
}

TEST(TaskTest, WhenAllWaitsForEveryTaskAndReportsFirstErrorInListOrder) {
  std::vector<TaskCompletionSource<int>> sources(3);
  std::vector<Task<int>> tasks;
  for (auto& source : sources) tasks.push_back(source.task());
  auto all = whenAll(tasks);
  sources[2].trySetError(sampleError(2));
  sources[0].setResult(0);
  // Sources 2 and 0 are done but source 1 is not, so whenAll is still waiting.
  EXPECT_FALSE(all.isCompleted());
  sources[1].trySetError(sampleError(1));
  ASSERT_TRUE(all.isCompleted());
  // Source 2 failed first in time, but source 1 comes first in the list, so code 1 is reported.
  EXPECT_EQ(all.error()->code, 1);

  // An empty list completes at once.
  EXPECT_TRUE(whenAll(std::vector<Task<int>>{}).isCompleted());
}

TEST(TaskTest, RacingCompletersAndContinuationsRunEachContinuationExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    TaskCompletionSource<int> source;
    std::atomic<int> runs{0};
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        // Threads 0 and 2 race to complete the source, and threads 1 and 3 add continuations
        // before or after completion.
        if (i % 2 == 0) {
          if (source.setResult(i)) ++wins;
        } else {
          source.task().continueWith([&](const Task<int>&) { ++runs; });
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Only one setResult may win, and each of the two continuations must run exactly once.
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(runs.load(), 2);
  }
}

TEST(TaskTest, WaitForTimesOutOnAnUnfinishedTask) {
  TaskCompletionSource<int> source;
  EXPECT_FALSE(source.task().waitFor(10ms));
  source.setResult(1);
  // On a completed task, waitFor returns true even with a zero timeout.
  EXPECT_TRUE(source.task().waitFor(0ms));
}

}  // namespace
}  // namespace pulsegram::platform
