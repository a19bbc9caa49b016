/*
 * Tests how logged events reach the collector: one event's shape, the parameters key, delivery of
 * events logged from several threads, and the flushes on application lifecycle changes. The
 * fixture configures, flushes and clears the collector, so each test sees only the requests its
 * own steps cause.
 */
#include <map>
#include <set>
#include <thread>

#include "interface/RoadFixture.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using testing::json;

class EventDispatchTest : public testing::RoadTest {
 protected:
  // Configuration sends its own requests. Flushing and clearing them keeps the counts below
  // limited to what each test logs.
  void SetUp() override {
    RoadTest::SetUp();
    Pulsegram::shared()->configure("app-1");
    ASSERT_TRUE(flush(20s));
    collector.clear();
  }
};

// Returns -1 when the parameter is missing. No thread or sequence number is -1, so a missing
// parameter shows up as an unexpected key in `seen`.
int numberParameter(const json& event, const char* name) {
  auto parameter = testing::parameterOf(event, name);
  return parameter ? static_cast<int>((*parameter)["numberValue"].get<double>()) : -1;
}

TEST_F(EventDispatchTest, OneEventTravelsInOneRequestWithNothingElse) {
  Pulsegram::shared()->log("single", {{"k", "v"}});
  ASSERT_TRUE(flush(20s));
  auto bodies = testing::bodiesWithEvent(collector, "single");
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_EQ(bodies[0]["events"].size(), 1u);
  const auto& event = bodies[0]["events"][0];
  EXPECT_TRUE(testing::isUpperUuid(event.value("eventId", "")));
  // Only the length of the timestamp text is checked here.
  EXPECT_EQ(event.value("loggedAtTime", "").size(), 24u);
  EXPECT_EQ(testing::textParameter(event, "k"), "v");
  // The flush the event asked for may find it gone and send an empty batch; never more events.
  EXPECT_EQ(testing::eventsIn(collector.requests()).size(), 1u);
}

TEST_F(EventDispatchTest, EventWithoutParametersHasNoParametersKey) {
  Pulsegram::shared()->log("bare");
  // An explicit empty parameter set differs from none: it sends an empty array, while none sends
  // no key at all.
  Pulsegram::shared()->log("empty", Parameters{});
  ASSERT_TRUE(flush(20s));
  auto bare = testing::eventsNamed(collector, "bare");
  auto empty = testing::eventsNamed(collector, "empty");
  ASSERT_EQ(bare.size(), 1u);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_FALSE(bare[0].contains("parameters"));
  EXPECT_EQ(empty[0]["parameters"], json::array());
}

// Four threads log 250 events each: every event arrives once, and inside every request each
// thread's events keep that thread's order.
TEST_F(EventDispatchTest, EventsFromFourThreadsArriveOnceEachInTheirThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) Pulsegram::shared()->log("threaded", {{"thread", t}, {"seq", i}});
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(flush(60s));

  std::set<std::string> eventIds;
  // Counts each (thread, seq) pair, so both a lost event (count 0) and a duplicate (count 2 or
  // more) fail below.
  std::map<std::pair<int, int>, int> seen;  // (thread, seq) -> times
  std::size_t total = 0;
  std::size_t requestsWithSeveral = 0;
  for (const auto& body : testing::bodiesOf(collector, "logEvents")) {
    // Order is checked only within one request. The order across requests is not asserted.
    std::map<int, int> lastSeqInRequest;
    const auto& events = body["events"];
    requestsWithSeveral += events.size() > 1 ? 1 : 0;
    for (const auto& event : events) {
      ASSERT_EQ(event.value("name", ""), "threaded");
      ++total;
      eventIds.insert(event.value("eventId", ""));
      const int thread = numberParameter(event, "thread");
      const int seq = numberParameter(event, "seq");
      ++seen[{thread, seq}];
      auto last = lastSeqInRequest.find(thread);
      if (last != lastSeqInRequest.end()) {
        EXPECT_LT(last->second, seq) << "thread " << thread << " out of order within a request";
      }
      lastSeqInRequest[thread] = seq;
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kPerThread));
  // As many distinct ids as events means no id was reused.
  EXPECT_EQ(eventIds.size(), total);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ((seen[{t, i}]), 1) << t << "/" << i;
  }
  // How often events shared a request depends on timing, so it is only recorded, not asserted.
  RecordProperty("requestsWithSeveralEvents", static_cast<int>(requestsWithSeveral));
}

// The application leaving or entering the foreground flushes what is pending; with nothing
// pending, that flush still sends a request with an empty event list.
TEST_F(EventDispatchTest, LifecycleFlushesSendEmptyBatchesWhenNothingIsPending) {
  host::applicationWillResignActive();
  ASSERT_TRUE(flush(20s));
  auto bodies = testing::bodiesOf(collector, "logEvents");
  std::size_t empty = 0;
  for (const auto& body : bodies) empty += body["events"].empty() ? 1 : 0;
  // Exactly one batch is empty, while the session-end event arrives in a request of its own.
  EXPECT_EQ(empty, 1u);
  EXPECT_EQ(testing::eventsNamed(collector, "app_session_end").size(), 1u);
  for (const auto& body : bodies) {
    EXPECT_TRUE(body.contains("idempotencyId"));
    EXPECT_EQ(body.value("platform", ""), "iOS");
  }
}

}  // namespace
}  // namespace pulsegram
