/*
 * Tests sessions through the app lifecycle. Configure starts a session, resigning active ends the
 * current one, and becoming active starts a new one. Each start and end reaches the collector as
 * an app_session_start or app_session_end event. sessionEvents extracts those events with their
 * session id and time, and isSessionIdFor checks an id's shape. Each test drives the host
 * lifecycle calls, flushes, and then reads what the collector received, clearing it between steps.
 */
#include "sessions/SessionManager.h"
#include "interface/RoadFixture.h"
#include "support/Logging.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using testing::json;

struct SessionEvent {
  std::string name;
  std::string sessionId;
  std::string time;  // "startTime" or "endTime"
};

// Picks the time key by event name: startTime for app_session_start and endTime for any other
// name. A missing parameter reads as empty text.
std::vector<SessionEvent> sessionEvents(const collector::Collector& collector, const std::string& name) {
  std::vector<SessionEvent> found;
  for (const auto& event : testing::eventsNamed(collector, name)) {
    const char* timeKey = name == "app_session_start" ? "startTime" : "endTime";
    found.push_back({name, testing::textParameter(event, "sessionId").value_or(""),
                     testing::textParameter(event, timeKey).value_or("")});
  }
  return found;
}

// A session id is the app id followed by an uppercase 36-character UUID; e.g. for "app-1" that is
// 5 + 36 = 41 characters.
bool isSessionIdFor(const std::string& sessionId, const std::string& appId) {
  return sessionId.size() == appId.size() + 36 && sessionId.starts_with(appId) &&
         testing::isUpperUuid(sessionId.substr(appId.size()));
}

class SessionTest : public testing::RoadTest {
 protected:
  // Sends everything and forgets what the collector saw, so that each step is looked at alone.
  void settle() {
    // Fails the test if everything is not sent within 20 seconds, before the collector is cleared.
    ASSERT_TRUE(flush(20s));
    collector.clear();
  }
};

TEST_F(SessionTest, ConfigureStartsOneSessionNamedAfterTheApp) {
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(20s));
  auto starts = sessionEvents(collector, "app_session_start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(isSessionIdFor(starts[0].sessionId, "app-1")) << starts[0].sessionId;
  // The start time is a fixed-width text of 24 characters.
  EXPECT_EQ(starts[0].time.size(), 24u) << starts[0].time;
  EXPECT_EQ(SessionManager::sharedInstance().currentSessionId(), starts[0].sessionId);
  // The start event's own request carries the session it starts.
  auto bodies = testing::bodiesWithEvent(collector, "app_session_start");
  ASSERT_EQ(bodies.size(), 1u);
  // The request carrying the start event has the new session's id at its top level.
  EXPECT_EQ(bodies[0].value("sessionId", ""), starts[0].sessionId);
  EXPECT_TRUE(sessionEvents(collector, "app_session_end").empty());
}

TEST_F(SessionTest, ResignEndsTheSessionAndBecomingActiveStartsANewOne) {
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(20s));
  const auto first = sessionEvents(collector, "app_session_start").at(0);
  collector.clear();

  host::applicationWillResignActive();
  ASSERT_TRUE(flush(20s));
  auto ends = sessionEvents(collector, "app_session_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].sessionId, first.sessionId);
  EXPECT_GE(ends[0].time, first.time);  // same fixed-width UTC format: text order is time order
  EXPECT_TRUE(sessionEvents(collector, "app_session_start").empty());
  collector.clear();

  host::applicationDidBecomeActive();
  // An event logged after the activation must carry the new session's id.
  Pulsegram::shared()->log("in_second_session");
  ASSERT_TRUE(flush(20s));
  auto starts = sessionEvents(collector, "app_session_start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].sessionId, first.sessionId);
  EXPECT_TRUE(isSessionIdFor(starts[0].sessionId, "app-1"));
  EXPECT_TRUE(sessionEvents(collector, "app_session_end").empty());
  auto later = testing::bodiesWithEvent(collector, "in_second_session");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].value("sessionId", ""), starts[0].sessionId);
}

// Two activations give two distinct starts, and neither of the replaced sessions gets an end
// event.
TEST_F(SessionTest, BecomingActiveWithoutAResignReplacesTheSessionWithoutEndingIt) {
  Pulsegram::shared()->configure("app-1");
  settle();
  host::applicationDidBecomeActive();
  host::applicationDidBecomeActive();
  ASSERT_TRUE(flush(20s));
  auto starts = sessionEvents(collector, "app_session_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0].sessionId, starts[1].sessionId);
  EXPECT_TRUE(sessionEvents(collector, "app_session_end").empty());
}

// Resigning twice gives two end events, both naming the same session and the same time.
TEST_F(SessionTest, ResigningTwiceEndsTheSameSessionTwiceWithTheSameTime) {
  Pulsegram::shared()->configure("app-1");
  settle();
  host::applicationWillResignActive();
  host::applicationWillResignActive();
  ASSERT_TRUE(flush(20s));
  auto ends = sessionEvents(collector, "app_session_end");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].sessionId, ends[1].sessionId);
  EXPECT_EQ(ends[0].time, ends[1].time);
}

// Configuring again starts a session, but the lifecycle observers stay one pair: every later
// activation starts one session and every resign ends one.
TEST_F(SessionTest, ConfiguringTwiceStillGivesOneStartPerActivationAndOneEndPerResign) {
  // Two configures give two starts, as checked below.
  Pulsegram::shared()->configure("app-1");
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(20s));
  EXPECT_EQ(sessionEvents(collector, "app_session_start").size(), 2u);
  collector.clear();

  // Three cycles, to show the counts stay at one each time instead of growing.
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    host::applicationWillResignActive();
    host::applicationDidBecomeActive();
    ASSERT_TRUE(flush(20s));
    auto ends = sessionEvents(collector, "app_session_end");
    auto starts = sessionEvents(collector, "app_session_start");
    ASSERT_EQ(ends.size(), 1u);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(ends[0].sessionId, starts[0].sessionId);
    EXPECT_EQ(SessionManager::sharedInstance().currentSessionId(), starts[0].sessionId);
    collector.clear();
  }
}

// Before configure, the lifecycle calls send nothing and leave no current session.
TEST_F(SessionTest, LifecycleBeforeConfigurationDoesNothing) {
  host::applicationDidBecomeActive();
  host::applicationWillResignActive();
  ASSERT_TRUE(flush(10s));
  EXPECT_EQ(collector.requestCount(), 0u);
  EXPECT_FALSE(SessionManager::sharedInstance().currentSessionId());
}

// Console logging is off at configure, so no start line is printed then. It is on only for the
// resign and the activation, then off again for later tests.
TEST_F(SessionTest, ConsoleLinesOnlyWhenConsoleLoggingIsOn) {
  Pulsegram::shared()->configure("app-1");
  EXPECT_FALSE(printed.contains("###Session Started: "));
  ConsoleLog::isConsoleLogEnabled = true;
  host::applicationWillResignActive();
  host::applicationDidBecomeActive();
  ConsoleLog::isConsoleLogEnabled = false;
  const auto id = SessionManager::sharedInstance().currentSessionId().value_or("");
  EXPECT_TRUE(printed.contains("###Session Ended: "));
  // The printed start line is followed by the new current session id.
  EXPECT_TRUE(printed.contains("###Session Started: " + id));
}

}  // namespace
}  // namespace pulsegram
