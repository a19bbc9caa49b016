/*
 * Tests NotificationCenter delivery. Observers are matched by name and optionally by sender
 * address. They run in registration order on the posting thread, or on a given DispatchQueue.
 * Posting and adding observers may run at the same time. The final test uses the shared
 * defaultCenter and checks that the Application lifecycle calls post their named notifications.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace pulsegram::platform {
namespace {

TEST(NotificationCenterTest, ObserversRunInRegistrationOrderOnThePostingThread) {
  NotificationCenter center;
  std::vector<std::string> calls;
  auto poster = std::this_thread::get_id();
  bool samethread = true;
  // A null sender matches every sender, and a null queue runs the block on the posting thread.
  center.addObserver("ping", nullptr, nullptr, [&](const Notification&) { calls.push_back("first"); });
  center.addObserver("other", nullptr, nullptr, [&](const Notification&) { calls.push_back("other"); });
  center.addObserver("ping", nullptr, nullptr, [&](const Notification& n) {
    calls.push_back("second:" + n.userInfo.value("k", ""));
    samethread = std::this_thread::get_id() == poster;
  });
  // The "other" observer must not run, and both "ping" observers must run in the order they were
  // added.
  center.post("ping", nullptr, {{"k", "v"}});
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second:v"}));
  EXPECT_TRUE(samethread);
}

TEST(NotificationCenterTest, SenderFilterMatchesByIdentity) {
  NotificationCenter center;
  int mine = 0, any = 0;
  int senderA = 0, senderB = 0;
  // senderA and senderB hold the same value but have distinct addresses. The filtered observer
  // fires once, for &senderA only, while the unfiltered one counts all three posts.
  center.addObserver("saved", &senderA, nullptr, [&](const Notification&) { ++mine; });
  center.addObserver("saved", nullptr, nullptr, [&](const Notification&) { ++any; });
  center.post("saved", &senderA);
  center.post("saved", &senderB);
  center.post("saved", nullptr);
  EXPECT_EQ(mine, 1);
  EXPECT_EQ(any, 3);
}

TEST(NotificationCenterTest, QueuedObserverRunsOnItsQueue) {
  NotificationCenter center;
  auto queue = DispatchQueue::create("test.observer");
  std::atomic<bool> onQueue{false};
  center.addObserver("ping", nullptr, queue, [&](const Notification&) { onQueue = queue->isCurrent(); });
  center.post("ping");
  // Delivery through a queue is asynchronous, so the test polls instead of checking right after
  // post.
  EXPECT_TRUE(testing::waitUntil([&] { return onQueue.load(); }));
}

TEST(NotificationCenterTest, PostingWhileObserversAreAddedIsSafeAndMissesNone) {
  NotificationCenter center;
  std::atomic<int> earlyCalls{0};
  center.addObserver("tick", nullptr, nullptr, [&](const Notification&) { ++earlyCalls; });
  std::atomic<bool> stop{false};
  std::thread adder([&] {
    for (int i = 0; i < 200; ++i) center.addObserver("tick", nullptr, nullptr, [](const Notification&) {});
    stop = true;
  });
  int posts = 0;
  // Posting continues until the adder finishes, with at least 100 posts. This overlaps the adding
  // without depending on thread timing.
  while (!stop.load() || posts < 100) {
    center.post("tick");
    ++posts;
  }
  adder.join();
  // The first observer, added before any post, must see every single post.
  EXPECT_EQ(earlyCalls.load(), posts);
  // 201 observers: the first one plus the 200 added by the other thread.
  EXPECT_EQ(center.observerCount("tick"), 201u);
}

TEST(NotificationCenterTest, ApplicationPostsTheLifecycleNotifications) {
  std::vector<std::string> seen;
  auto& center = NotificationCenter::defaultCenter();
  for (auto* name : {Application::didBecomeActiveNotification, Application::willResignActiveNotification}) {
    center.addObserver(name, nullptr, nullptr, [&](const Notification& n) { seen.push_back(n.name); });
  }
  Application::didBecomeActive();
  Application::willResignActive();
  // The expected names are the notifications' string values.
  EXPECT_EQ(seen, (std::vector<std::string>{"UIApplicationDidBecomeActiveNotification",
                                            "UIApplicationWillResignActiveNotification"}));
}

}  // namespace
}  // namespace pulsegram::platform
