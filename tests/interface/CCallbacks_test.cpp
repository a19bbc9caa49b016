// The C functions a host registers: once a removal returns, the function is not running and is
// never called again (what lets a host free its context, unload its code or end an interpreter),
// a removal from inside the function itself doesn't wait for itself, and the print handler and
// main executor reach the host through the C interface.

#include "interface/CCallbacks.h"

#include <gtest/gtest.h>
#include <pulsegram/pulsegram_c.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/Print.h"
#include "support/TestSupport.h"

namespace pulsegram::cinterface {
namespace {

using namespace std::chrono_literals;

using Callback = void (*)(void* context, int argument);

// What one registration's calls see, and how a test holds one inside its call.
struct Probe {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool holdsFirstCall = false;
};

void probe(void* context, int) {
  auto* state = static_cast<Probe*>(context);
  if (++state->calls == 1 && state->holdsFirstCall) {
    state->inside = true;
    state->released.wait();
  }
}

TEST(CCallbacks, RemovalWaitsForCallsOnOtherThreadsAndEndsTheCalls) {
  CallbackRegistry<Callback> registry;
  Probe held;
  held.holdsFirstCall = true;
  Probe other;
  registry.add(probe, &held);
  registry.add(probe, &other);

  std::thread caller([&] { (void)registry.callEach(1); });  // the count is not what this test reads
  ASSERT_TRUE(testing::waitUntil([&] { return held.inside.load(); }));

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    registry.remove(probe, &held);
    removed = true;
  });
  // Once the removal has taken the registration out, new calls reach only the other one...
  ASSERT_TRUE(testing::waitUntil([&] { return registry.callEach(2) == 1; }));
  // ...while the removal still waits for the call in progress.
  EXPECT_FALSE(removed.load());
  held.release.set_value();
  remover.join();
  caller.join();
  EXPECT_TRUE(removed.load());

  const int before = held.calls;
  EXPECT_EQ(registry.callEach(3), 1u);
  EXPECT_EQ(held.calls, before);
}

// Removes its own registration from inside its call.
struct SelfRemoving {
  CallbackRegistry<Callback>* registry = nullptr;
  std::atomic<int> calls{0};
};

void removeSelf(void* context, int) {
  auto* state = static_cast<SelfRemoving*>(context);
  ++state->calls;
  state->registry->remove(removeSelf, state);
}

TEST(CCallbacks, RemovalFromInsideTheCallDoesNotWaitForItself) {
  CallbackRegistry<Callback> registry;
  SelfRemoving state;
  state.registry = &registry;
  registry.add(removeSelf, &state);
  // On a thread of its own, so that a wait for itself fails this test instead of hanging it.
  auto done = std::async(std::launch::async, [&] { return registry.callEach(1); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the removal waited for its own call";
  EXPECT_EQ(done.get(), 1u);
  EXPECT_EQ(registry.callEach(2), 0u);
  EXPECT_EQ(state.calls, 1);
}

TEST(CCallbacks, ReplacingLeavesOnlyTheNewRegistration) {
  CallbackRegistry<Callback> registry;
  Probe first;
  Probe second;
  registry.add(probe, &first);
  registry.add(probe, &first);
  registry.replace(probe, &second);
  EXPECT_EQ(registry.callEach(1), 1u);
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 1);
  registry.clear();
  EXPECT_EQ(registry.callEach(1), 0u);
}

struct PrintedLines {
  std::mutex mutex;
  std::vector<std::string> lines;
};

void keepLine(void* context, const char* line, size_t length) {
  auto* printed = static_cast<PrintedLines*>(context);
  std::lock_guard lock(printed->mutex);
  // The line is NUL-terminated at `length`.
  printed->lines.emplace_back(line[length] == '\0' ? std::string(line, length) : std::string("unterminated"));
}

TEST(CCallbacks, ThePrintHandlerGetsEachLineUntilItIsRemoved) {
  PrintedLines printed;
  pulsegram_set_print_handler(keepLine, &printed);
  platform::print("first line");
  platform::print(std::string_view("second line, cut", 11));
  pulsegram_set_print_handler(nullptr, nullptr);
  ::testing::internal::CaptureStdout();
  platform::print("to standard output");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "to standard output\n");
  std::lock_guard lock(printed.mutex);
  EXPECT_EQ(printed.lines, (std::vector<std::string>{"first line", "second line"}));
}

struct HostMainQueue {
  std::mutex mutex;
  std::vector<pulsegram_task*> tasks;
};

void queueTask(void* context, pulsegram_task* task) {
  auto* queue = static_cast<HostMainQueue*>(context);
  std::lock_guard lock(queue->mutex);
  queue->tasks.push_back(task);
}

// The tasks the host's executor holds, taken one at a time.
pulsegram_task* nextTask(HostMainQueue& queue) {
  pulsegram_task* task = nullptr;
  (void)testing::waitUntil([&] {
    std::lock_guard lock(queue.mutex);
    if (queue.tasks.empty()) return false;
    task = queue.tasks.front();
    queue.tasks.erase(queue.tasks.begin());
    return true;
  });
  return task;
}

TEST(CCallbacks, TheMainExecutorRunsTheLibrarysMainWorkWhereTheHostSays) {
  HostMainQueue queue;
  pulsegram_set_main_executor(queueTask, &queue);
  std::vector<int> ran;  // touched only on the thread that runs the tasks: this one
  std::vector<std::thread::id> ranOn;
  for (int item : {1, 2}) {
    platform::DispatchQueue::main()->async([&, item] {
      ran.push_back(item);
      ranOn.push_back(std::this_thread::get_id());
    });
  }
  // The host runs what its executor was handed (the main queue hands over a task that runs the
  // items waiting, in order) until both items ran.
  while (ran.size() < 2) {
    pulsegram_task* task = nextTask(queue);
    ASSERT_NE(task, nullptr) << "the executor was handed too little";
    pulsegram_task_run(task);
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(ranOn, (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
  pulsegram_task_run(nullptr);
  pulsegram_task_discard(nullptr);

  // Without the host's executor, the library's own thread runs the main work again.
  pulsegram_set_main_executor(nullptr, nullptr);
  std::atomic<bool> ranAgain{false};
  platform::DispatchQueue::main()->async([&] { ranAgain = true; });
  EXPECT_TRUE(testing::waitUntil([&] { return ranAgain.load(); }));
  {
    std::lock_guard lock(queue.mutex);
    EXPECT_TRUE(queue.tasks.empty());
  }

  // A host that stops its loop frees what it holds without running it (the library's main work
  // stops there, so this comes last).
  pulsegram_set_main_executor(queueTask, &queue);
  bool discardedRan = false;
  platform::DispatchQueue::main()->async([&] { discardedRan = true; });
  pulsegram_task* left = nextTask(queue);
  ASSERT_NE(left, nullptr);
  pulsegram_task_discard(left);
  EXPECT_FALSE(discardedRan);
  pulsegram_set_main_executor(nullptr, nullptr);
}

}  // namespace
}  // namespace pulsegram::cinterface
