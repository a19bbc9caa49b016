// What `log` has accepted survives the process: killed at any moment, or returning from main
// right after logging, the next run delivers every event whose `log` returned.

#include <atomic>
#include <map>
#include <random>
#include <set>

#include "dispatch/RequestQueue.h"
#include "interface/RoadFixture.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using testing::json;

constexpr const char* kCounterVariable = "PULSEGRAM_ROAD_CHILD_COUNTER";
constexpr const char* kCycleVariable = "PULSEGRAM_ROAD_CHILD_CYCLE";

// The child stores how many of its `log` calls have returned, so the parent knows after the kill
// which events must arrive.
using SharedCounter = testing::SharedValue<std::atomic<long>>;

// Logs numbered events in bursts of random length, recording after each `log` how many have
// returned, until it is killed.
TEST(RoadChild, LogInBurstsUntilKilled) {
  PULSEGRAM_CHILD_ONLY();
  auto counterFile = testing::environmentValue(kCounterVariable);
  auto cycle = testing::environmentValue(kCycleVariable);
  ASSERT_TRUE(counterFile && cycle);
  ASSERT_TRUE(testing::setUpChild(*childDataDirectory, *childBaseURL));
  SharedCounter returned(*counterFile);
  ASSERT_TRUE(returned.valid());
  Pulsegram::shared()->configure("app-1");
  std::mt19937 random(std::random_device{}());
  const int cycleNumber = std::stoi(*cycle);
  for (long i = 0;;) {
    const long burst = 1 + static_cast<long>(random() % 400);
    for (long end = i + burst; i < end; ++i) {
      Pulsegram::shared()->log("durable",
                               {{"cycle", cycleNumber}, {"i", i}, {"pad", std::string(i % 97, 'p')}});
      (*returned).store(i + 1, std::memory_order_release);
    }
    // A pause between bursts, as a host has: the library goes on in the background.
    testing::waitUntil([] { return false; }, std::chrono::milliseconds(random() % 15));
  }
}

// Stores events while the server is unreachable, then exits.
TEST(RoadChild, StoreWhileTheServerIsDownThenExit) {
  PULSEGRAM_CHILD_ONLY();
  ASSERT_TRUE(testing::setUpChild(*childDataDirectory, *childBaseURL));
  Pulsegram::shared()->configure("app-1");
  for (int i = 0; i < 50; ++i) Pulsegram::shared()->log("stored", {{"i", i}});
  ASSERT_FALSE(flush(1s));
}

// Logs a burst and returns from main at once: no flush, no waiting.
TEST(RoadChild, LogABurstAndReturnFromMain) {
  PULSEGRAM_CHILD_ONLY();
  ASSERT_TRUE(testing::setUpChild(*childDataDirectory, *childBaseURL));
  Pulsegram::shared()->configure("app-1");
  for (int i = 0; i < 500; ++i) Pulsegram::shared()->log("burst", {{"i", i}});
}

class DurabilityTest : public testing::RoadTest {
 protected:
  std::map<std::pair<int, long>, int> arrivals(const std::string& name, std::size_t& resentRequests) {
    return testing::eventArrivals(collector, name, "cycle", resentRequests);
  }
};

TEST_F(DurabilityTest, EveryEventLogReturnedForSurvivesKillsAtRandomMoments) {
  constexpr int kCycles = 30;
  std::mt19937 random(std::random_device{}());
  std::vector<long> returnedPerCycle;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const auto counterFile = dataDirectory() / ("counter-" + std::to_string(cycle));
    SharedCounter returned(counterFile);
    ASSERT_TRUE(returned.valid());
    auto variables = childVariables();
    variables[kCounterVariable] = counterFile.string();
    variables[kCycleVariable] = std::to_string(cycle);
    // Killed once it has logged a random number of events: in a burst or between two.
    const long target = 1 + static_cast<long>(random() % 3000);
    auto child = testing::startChild("RoadChild.LogInBurstsUntilKilled", variables);
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(testing::waitUntil([&] { return (*returned).load() >= target || child.exited(); }, 60s));
    child.kill();
    ASSERT_FALSE(child.exitedNormally()) << "the child ended by itself";
    returnedPerCycle.push_back((*returned).load(std::memory_order_acquire));
  }
  // This process is the next run: it sends whatever the killed ones left.
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(60s));

  std::size_t resent = 0;
  auto seen = arrivals("durable", resent);
  std::size_t expected = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const long returned = returnedPerCycle[cycle];
    expected += static_cast<std::size_t>(returned);
    for (long i = 0; i < returned; ++i) {
      auto found = seen.find({cycle, i});
      ASSERT_NE(found, seen.end()) << "cycle " << cycle << " lost event " << i << " of " << returned;
      EXPECT_EQ(found->second, 1) << "cycle " << cycle << " event " << i;
    }
    // The call in progress at the kill may have made it; nothing after it can have.
    EXPECT_EQ(seen.count({cycle, returned + 1}), 0u);
  }
  RecordProperty("events", static_cast<int>(expected));
  RecordProperty("requestsSentAgain", static_cast<int>(resent));
  std::printf("%d kills: %zu events logged, none lost, %zu requests sent again after a kill\n", kCycles,
              expected, resent);
}

TEST_F(DurabilityTest, ReturningFromMainRightAfterABurstLosesNothing) {
  auto child = testing::runChild("RoadChild.LogABurstAndReturnFromMain", childVariables(), 60s);
  ASSERT_TRUE(child.exitedInTime);
  EXPECT_EQ(child.exitStatus, 0);
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(60s));
  std::size_t resent = 0;
  auto seen = arrivals("burst", resent);
  ASSERT_EQ(seen.size(), 500u);
  for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key.second;
}

// A run that only calls flush, without configuring, sends what an earlier run stored: it does
// not wait for the periodic tick.
TEST_F(DurabilityTest, FlushAloneSendsWhatAnEarlierRunStored) {
  auto variables = childVariables();
  variables[testing::kChildBaseURLVariable] = "http://127.0.0.1:1/sdk/v4/";  // nothing listens there
  auto child = testing::runChild("RoadChild.StoreWhileTheServerIsDownThenExit", variables, 60s);
  ASSERT_TRUE(child.exitedInTime);
  ASSERT_EQ(child.exitStatus, 0);
  ASSERT_TRUE(flush(20s));
  std::size_t resent = 0;
  EXPECT_EQ(arrivals("stored", resent).size(), 50u);
}

// The server is down while a large backlog is logged; once it is back, everything arrives once.
TEST_F(DurabilityTest, AnOfflineBacklogIsDeliveredOnceTheServerIsBack) {
  constexpr long kEvents = 30000;
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(20s));
  collector.setDefaultReply(collector::Reply::dropped());
  for (long i = 0; i < kEvents; ++i) Pulsegram::shared()->log("offline", {{"i", i}});
  EXPECT_FALSE(flush(2s));
  collector.resetReplies();
  ASSERT_TRUE(flush(120s));
  std::size_t resent = 0;
  auto seen = arrivals("offline", resent);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
  for (const auto& [key, times] : seen) ASSERT_EQ(times, 1) << key.second;
  // Sent again: requests whose connection the server dropped after taking them.
  std::printf("offline backlog of %ld events: none lost, %zu requests sent again\n", kEvents, resent);
}

}  // namespace
}  // namespace pulsegram
