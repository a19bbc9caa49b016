#include <fstream>
#include <set>

#include "dispatch/RequestQueue.h"
#include "interface/RoadFixture.h"
#include "triggers/EventDispatchManager.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using testing::json;

using FlushTest = testing::RoadTest;

/// The file through which a parent tells its child to return from its test.
constexpr const char* kExitNowFile = "exit-now";

TEST_F(FlushTest, ReturnsTrueOnceEverythingIsDelivered) {
  Pulsegram::shared()->configure("app-1");
  for (int i = 0; i < 50; ++i) Pulsegram::shared()->log("counted", {{"i", i}});
  ASSERT_TRUE(flush(30s));
  // Nothing left to wait for: it is all at the server already.
  EXPECT_EQ(testing::eventsNamed(collector, "counted").size(), 50u);
  EXPECT_EQ(collector.requestCount("authenticateUser"), 1u);
  EXPECT_EQ(RequestQueue::shared().storedCount(), 0u);
}

TEST_F(FlushTest, ReturnsFalseWithinItsDeadlineWhileTheServerFails) {
  collector.setDefaultReply(collector::Reply::json({{"status", "ERROR"}}, 500));
  Pulsegram::shared()->configure("app-1");
  Pulsegram::shared()->log("undeliverable");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(flush(1500ms));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 5s);
  EXPECT_GT(collector.requestCount(), 0u);
  EXPECT_GT(RequestQueue::shared().storedCount(), 0u);

  // Once the server is back, the retry delivers what waited.
  collector.resetReplies();
  ASSERT_TRUE(flush(30s));
  EXPECT_FALSE(testing::eventsNamed(collector, "undeliverable").empty());
  EXPECT_EQ(RequestQueue::shared().storedCount(), 0u);
}

TEST_F(FlushTest, ReturnsFalseWhileTheServerIsUnreachable) {
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(20s));
  collector.stop();
  Pulsegram::shared()->log("undeliverable");
  EXPECT_FALSE(flush(1s));
}

// A process whose server keeps failing: flush gives up in time and the process exits cleanly.
TEST(RoadChild, FlushAgainstAFailingServerThenExit) {
  PULSEGRAM_CHILD_ONLY();
  ASSERT_TRUE(testing::setUpChild(*childDataDirectory, *childBaseURL));
  Pulsegram::shared()->configure("app-1");
  for (int i = 0; i < 20; ++i) Pulsegram::shared()->log("undeliverable", {{"i", i}});
  ASSERT_FALSE(flush(1s));
}

// A process that exits with requests in flight and not flushed: it logs, and once the parent
// has seen a request arrive (and holds its answer), the parent tells it to return.
TEST(RoadChild, ExitWithRequestsInFlight) {
  PULSEGRAM_CHILD_ONLY();
  ASSERT_TRUE(testing::setUpChild(*childDataDirectory, *childBaseURL));
  Pulsegram::shared()->configure("app-1");
  for (int i = 0; i < 300; ++i) Pulsegram::shared()->log("in_flight", {{"i", i}});
  ASSERT_TRUE(EventDispatchManager::shared().waitUntilHandedOver(20s));
  const auto exitNow = std::filesystem::path(*childDataDirectory) / kExitNowFile;
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(exitNow); }, 30s));
  ASSERT_GT(RequestQueue::shared().inFlightCount(), 0u);
}

using ExitTest = testing::RoadTest;

TEST_F(ExitTest, AFlushThatGivesUpLeavesAProcessThatExitsCleanly) {
  collector.setDefaultReply(collector::Reply::json({{"status", "ERROR"}}, 500));
  auto child = testing::runChild("RoadChild.FlushAgainstAFailingServerThenExit", childVariables(), 60s);
  ASSERT_TRUE(child.started);
  ASSERT_TRUE(child.exitedInTime);
  EXPECT_EQ(child.exitStatus, 0);
  EXPECT_LT(child.duration, 30s);
  EXPECT_GT(collector.requestCount(), 0u);
  // What the child stored is this process's to deliver now (and the teardown's flush waits for it).
  collector.resetReplies();
}

TEST_F(ExitTest, ExitingWithRequestsInFlightNeitherCrashesNorHangsAndTheNextRunSendsTheRest) {
  collector.setDefaultReply(collector::Reply::success().withDelay(10s));
  auto child = testing::startChild("RoadChild.ExitWithRequestsInFlight", childVariables());
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(testing::waitUntil([&] { return collector.requestCount() > 0; }, 30s));
  std::ofstream(dataDirectory() / kExitNowFile).put('\n');
  const auto told = std::chrono::steady_clock::now();
  // It does not wait for the held answers.
  ASSERT_TRUE(testing::waitUntil([&] { return child.exited(); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - told, 10s);
  EXPECT_TRUE(child.exitedNormally());
  EXPECT_EQ(child.exitStatus(), 0);

  // The next run on the same directory sends what the first one stored.
  collector.resetReplies();
  Pulsegram::shared()->log("next_run");
  ASSERT_TRUE(flush(60s));
  EXPECT_EQ(RequestQueue::shared().storedCount(), 0u);
  EXPECT_EQ(testing::eventsNamed(collector, "next_run").size(), 1u);
  std::set<std::string> ids;
  for (const auto& event : testing::eventsNamed(collector, "in_flight"))
    ids.insert(event.value("eventId", ""));
  EXPECT_FALSE(ids.empty());
  EXPECT_LE(ids.size(), 300u);
  EXPECT_TRUE(printed.lines().empty()) << printed.lines().front();
}

}  // namespace
}  // namespace pulsegram
