/*
 * Tests the trigger manager against a collector that answers from a fixed scenario: watch lists,
 * the actions for one event, and pending actions. Per-endpoint gates hold answers back so a test
 * can control what arrives when. An observer records every trigger notification posted. The gates
 * and the recorded list sit behind shared_ptrs captured by the server-side responder and the
 * observer, so those callbacks keep them alive on their own threads. TearDown opens all gates
 * before the base teardown so that no server thread is left waiting.
 */
#include "triggers/TriggerEventManager.h"

#include <pulsegram/UserContext.h>

#include <condition_variable>

#include "collector/TriggerScenario.h"
#include "interface/RoadFixture.h"
#include "platform/NotificationCenter.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using collector::RecordedRequest;
using collector::Reply;
using testing::json;

constexpr const char* kWatchList = "fetchTriggerWatchEventsList";
constexpr const char* kActions = "fetchActionsForTriggerEvent";
constexpr const char* kPending = "fetchPendingActions";

// Holds the collector's answers to one endpoint until opened. Shared with the server threads
// that wait at it, so that it outlives them.
class Gate {
 public:
  // Returns after 20 s even if the gate was never opened, and the held answer is then sent anyway.
  void wait() {
    std::unique_lock lock(mutex_);
    // Bounded, so that a test that fails before opening it can't hang the server.
    opened_.wait_for(lock, 20s, [this] { return open_; });
  }
  // The flag is set under the lock before notifying, so a waiter checking the predicate cannot
  // miss it.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

struct Posted {
  const void* sender;
  json userInfo;
};

// The collector answers the trigger endpoints from a scenario; the test sees every trigger
// notification posted.
class TriggerTest : public testing::RoadTest {
 protected:
  // "purchase" is watched in both lists and appears twice with s-1 among the surveys. "Purchase"
  // differs only in case, and "signup" is watched for surveys only. Together these test that
  // duplicates are kept, that matching is case-sensitive, and that requests combine both lists.
  const json kScenario = json::parse(R"({
    "watchList": {
      "surveyTriggerEvents": [
        {"eventName": "purchase", "featureId": "s-1"},
        {"eventName": "Purchase", "featureId": "s-capital"},
        {"eventName": "signup", "featureId": "s-3"},
        {"eventName": "purchase", "featureId": "s-2"},
        {"eventName": "purchase", "featureId": "s-1"}
      ],
      "richPushTriggerEvents": [{"eventName": "purchase", "featureId": "c-1"}]
    },
    "actions": {
      "purchase": [
        {"actionType": "RichPushCampaign", "forEventName": "purchase", "richPushCampaignId": "c-1",
         "inAppPopUp": {"title": "Thanks"}},
        {"actionType": "Survey", "forEventName": "purchase", "surveyId": "s-1"},
        {"actionType": "Survey", "forEventName": "purchase", "surveyId": "s-2"}
      ]
    },
    "pendingActions": [{"actionType": "Survey", "forEventName": "earlier", "surveyId": "s-pending"}]
  })");

  void SetUp() override {
    RoadTest::SetUp();
    collector.setResponder([scenario = collector::TriggerScenario(kScenario),
                            gates = gates_](const RecordedRequest& request) -> std::optional<Reply> {
      // The gate is copied out under the lock and waited on outside it, so closeGate and openGates
      // are not blocked while a server thread waits.
      std::shared_ptr<Gate> gate;
      {
        std::lock_guard lock(gates->mutex);
        auto found = gates->byEndpoint.find(request.endpoint);
        if (found != gates->byEndpoint.end()) gate = found->second;
      }
      if (gate) gate->wait();
      return scenario.replyTo(request);
    });
    platform::NotificationCenter::defaultCenter().addObserver(
        TriggerEventManager::triggerEventNotificationName, nullptr, nullptr,
        [posted = posted_](const platform::Notification& notification) {
          std::lock_guard lock(posted->mutex);
          posted->list.push_back({notification.sender, notification.userInfo});
        });
  }
  void TearDown() override {
    // Opens the gates before the base teardown so that no server thread is still waiting on one.
    openGates();
    RoadTest::TearDown();
  }

  // Holds the answers to `endpoint` until the gate is opened.
  std::shared_ptr<Gate> closeGate(const std::string& endpoint) {
    auto gate = std::make_shared<Gate>();
    std::lock_guard lock(gates_->mutex);
    gates_->byEndpoint[endpoint] = gate;
    return gate;
  }
  void openGates() {
    std::lock_guard lock(gates_->mutex);
    // Opened gates are also dropped, so later requests are answered at once.
    for (auto& [endpoint, gate] : gates_->byEndpoint) gate->open();
    gates_->byEndpoint.clear();
  }

  std::vector<Posted> posted() const {
    std::lock_guard lock(posted_->mutex);
    return posted_->list;
  }

  static TriggerEventManager& manager() { return TriggerEventManager::shared(); }

  static bool listsArrived() {
    // A non-empty survey list shows that the scenario's watch lists have arrived.
    return testing::waitUntil([] { return !manager().surveyTriggerEvents().empty(); }, 20s);
  }

  // Configures and waits until the watch lists and the pending actions' notification arrived.
  void configureAndWatch() {
    Pulsegram::shared()->configure("app-1");
    ASSERT_TRUE(listsArrived());
    // Configuration's pending-actions fetch posts exactly one notification (s-pending), so a count
    // of 1 marks its arrival.
    ASSERT_TRUE(testing::waitUntil([&] { return posted().size() == 1; }, 20s));
  }

  std::vector<json> actionRequests() const { return testing::bodiesOf(collector, kActions); }

 private:
  struct Gates {
    std::mutex mutex;  // guards byEndpoint
    std::map<std::string, std::shared_ptr<Gate>> byEndpoint;
  };
  struct PostedList {
    mutable std::mutex mutex;  // guards list
    std::vector<Posted> list;
  };
  std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
  std::shared_ptr<PostedList> posted_ = std::make_shared<PostedList>();
};

TEST_F(TriggerTest, WatchedEventsAskForTheirActionsWithEveryMatchingId) {
  configureAndWatch();
  const auto userId = UserContext::shared()->userId().value_or("");

  // "PURCHASE" matches neither "purchase" nor "Purchase", so of these three only "signup" asks for
  // actions.
  Pulsegram::shared()->log("PURCHASE");  // case differs from every watched name
  Pulsegram::shared()->log("unwatched");
  Pulsegram::shared()->log("signup");
  // Waiting for the signup request before logging purchase fixes the order of the two requests
  // checked below.
  ASSERT_TRUE(collector.waitForRequests(kActions, 1, 20s));
  Pulsegram::shared()->log("purchase", {{"sku", "PRO"}});
  ASSERT_TRUE(collector.waitForRequests(kActions, 2, 20s));
  ASSERT_TRUE(flush(20s));

  auto requests = actionRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (json{{"appId", "app-1"},
                               {"appUserId", userId},
                               {"triggerEventName", "signup"},
                               {"platform", "iOS"},
                               {"surveyIds", json::array({"s-3"})}}));
  // In both lists: one request with both, ids in list order, duplicates kept.
  EXPECT_EQ(requests[1], (json{{"appId", "app-1"},
                               {"appUserId", userId},
                               {"triggerEventName", "purchase"},
                               {"platform", "iOS"},
                               {"surveyIds", json::array({"s-1", "s-2", "s-1"})},
                               {"richPushCampaignIds", json::array({"c-1"})}}));
  // The events themselves went their usual way.
  EXPECT_EQ(testing::eventsNamed(collector, "purchase").size(), 1u);
  // The unmatched event is still delivered as an ordinary event.
  EXPECT_EQ(testing::eventsNamed(collector, "PURCHASE").size(), 1u);
}

TEST_F(TriggerTest, AnAnswerPostsTheFirstSurveyThenTheFirstCampaign) {
  configureAndWatch();
  std::vector<json> seenByHost;
  std::mutex hostMutex;
  host::addTriggerActionObserver([&](const host::TriggerAction& action) {
    std::lock_guard lock(hostMutex);
    seenByHost.push_back(json(action));
  });

  Pulsegram::shared()->log("purchase");
  // The three notifications are the pending s-pending, then the first survey s-1 and the first
  // campaign c-1. The s-2 survey is never posted.
  ASSERT_TRUE(testing::waitUntil([&] { return posted().size() == 3; }, 20s));
  ASSERT_TRUE(flush(20s));
  auto all = posted();
  ASSERT_EQ(all.size(), 3u);
  // The first came with the pending actions at configuration.
  EXPECT_EQ(all[0].userInfo,
            (json{{"actionType", "Survey"}, {"forEventName", "earlier"}, {"surveyId", "s-pending"}}));
  EXPECT_EQ(all[1].userInfo,
            (json{{"actionType", "Survey"}, {"forEventName", "purchase"}, {"surveyId", "s-1"}}));
  EXPECT_EQ(all[2].userInfo, (json{{"actionType", "RichPushCampaign"},
                                   {"forEventName", "purchase"},
                                   {"richPushCampaignId", "c-1"},
                                   {"inAppPopUp", R"({"title":"Thanks"})"}}));
  for (const auto& each : all) EXPECT_EQ(each.sender, Pulsegram::shared().get());
  std::lock_guard lock(hostMutex);
  // The host observer was added after configuration, so it sees only the two actions from
  // purchase.
  EXPECT_EQ(seenByHost, (std::vector<json>{all[1].userInfo, all[2].userInfo}));
}

TEST_F(TriggerTest, EventsBeforeTheFirstWatchListAskForNothing) {
  // Holding the watch list lets purchase be logged before any list has arrived.
  auto gate = closeGate(kWatchList);
  Pulsegram::shared()->configure("app-1");
  Pulsegram::shared()->log("purchase");
  ASSERT_TRUE(collector.waitForRequests(kWatchList, 1, 20s));
  gate->open();
  ASSERT_TRUE(listsArrived());
  ASSERT_TRUE(flush(20s));
  // The purchase logged early does not ask for actions once the lists arrive later.
  EXPECT_EQ(collector.requestCount(kActions), 0u);

  Pulsegram::shared()->log("purchase");
  EXPECT_TRUE(collector.waitForRequests(kActions, 1, 20s));
}

TEST_F(TriggerTest, AnswersThatAreNotWatchListsKeepTheLists) {
  configureAndWatch();
  const auto lists = manager().surveyTriggerEvents();
  testing::CapturedRemoteLog remote;
  // The bad answers are: a success without the campaign list, a 500, an HTML 503, and a cut-off
  // body.
  const std::vector<Reply> bad = {
      Reply::json({{"status", "success"}, {"surveyTriggerEvents", json::array()}}),
      Reply::json({{"status", "SUCCESS"}}, 500),
      Reply::text("<html>busy</html>", "text/html", 503),
      Reply::truncated(),
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    collector.queueReply(kWatchList, bad[i]);
    const auto before = collector.requestCount(kWatchList);
    host::applicationDidBecomeActive();  // asks again
    ASSERT_TRUE(collector.waitForRequests(kWatchList, before + 1, 20s));
    // Each bad answer produces a remote log line. Waiting for line i+1 ensures the answer was
    // handled before the lists are compared.
    ASSERT_TRUE(testing::waitUntil([&] { return remote.lines().size() > i; }, 20s));
    EXPECT_EQ(manager().surveyTriggerEvents(), lists);
  }
  // The first bad answer is logged together with the start of its body.
  EXPECT_TRUE(remote.contains("Error while getting actions. : {\"status\":\"success\""));
}

TEST_F(TriggerTest, AnotherAppClearsTheListsAtOnceTheSameAppKeepsThem) {
  configureAndWatch();
  // The re-fetch is held back so the lists can be checked right after reconfiguring.
  auto gate = closeGate(kWatchList);
  Pulsegram::shared()->configure("app-1");
  EXPECT_FALSE(manager().surveyTriggerEvents().empty());

  Pulsegram::shared()->configure("app-2");
  // Switching app clears both lists at once, before the new fetch answers.
  EXPECT_TRUE(manager().surveyTriggerEvents().empty());
  EXPECT_TRUE(manager().richPushTriggerEvents().empty());
  Pulsegram::shared()->log("purchase");  // nothing watched until the new lists arrive
  gate->open();
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        auto bodies = testing::bodiesOf(collector, kWatchList);
        return !bodies.empty() && bodies.back().value("appId", "") == "app-2" &&
               !manager().surveyTriggerEvents().empty();
      },
      20s));
  ASSERT_TRUE(flush(20s));
  // The purchase logged while the lists were empty never asks for actions, even after app-2's
  // lists arrive.
  EXPECT_EQ(collector.requestCount(kActions), 0u);
}

TEST_F(TriggerTest, AUserChangeAsksForTheNewUsersLists) {
  configureAndWatch();
  const auto pendingBefore = collector.requestCount(kPending);
  Pulsegram::shared()->setUserId("user-2");
  // Waits for a watch-list request that carries the new user id.
  ASSERT_TRUE(collector.waitUntil(
      [](const std::vector<RecordedRequest>& requests) {
        for (const auto& body : testing::bodiesOf(requests, kWatchList)) {
          if (body.value("appUserId", "") == "user-2") return true;
        }
        return false;
      },
      20s));
  Pulsegram::shared()->log("purchase");
  ASSERT_TRUE(collector.waitForRequests(kActions, 1, 20s));
  EXPECT_EQ(actionRequests()[0].value("appUserId", ""), "user-2");

  Pulsegram::shared()->resetUserId();
  // After the reset the user id is a new guest id, read from UserContext.
  const auto guest = UserContext::shared()->userId().value_or("");
  ASSERT_TRUE(collector.waitUntil(
      [&](const std::vector<RecordedRequest>& requests) {
        auto bodies = testing::bodiesOf(requests, kWatchList);
        return !bodies.empty() && bodies.back().value("appUserId", "") == guest;
      },
      20s));
  ASSERT_TRUE(flush(20s));
  EXPECT_EQ(collector.requestCount(kPending), pendingBefore);  // user changes don't ask for them
}

TEST_F(TriggerTest, OnlyOnePendingActionsFetchAtATimeAndOneObserverPerProcess) {
  Pulsegram::shared()->configure("app-1");
  // Configuring twice means two pending fetches may overlap while the first answer is on its way.
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(listsArrived());
  const auto observers = platform::NotificationCenter::defaultCenter().observerCount(
      platform::Application::didBecomeActiveNotification);
  // A third configuration must not add another activation observer.
  Pulsegram::shared()->configure("app-1");
  EXPECT_EQ(platform::NotificationCenter::defaultCenter().observerCount(
                platform::Application::didBecomeActiveNotification),
            observers);
  ASSERT_TRUE(flush(20s));
  // Both configurations asked while the first answer may still have been on its way.
  ASSERT_TRUE(collector.waitForRequests(kPending, 1, 20s));
  const auto watchBefore = collector.requestCount(kWatchList);

  auto gate = closeGate(kPending);
  const auto pendingBefore = collector.requestCount(kPending);
  // A fetch that a configuration started counts as running until its actions are posted, which
  // can be a moment after its answer arrived: until then an activation starts no other.
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        host::applicationDidBecomeActive();
        return collector.waitForRequests(kPending, pendingBefore + 1, 200ms);
      },
      20s));
  host::applicationDidBecomeActive();  // the fetch is still running: lists only
  // Expects at least two more list requests: from the activation that started the fetch, and from
  // this one.
  ASSERT_TRUE(collector.waitForRequests(kWatchList, watchBefore + 2, 20s));
  // While the gated fetch runs, this activation started no second pending fetch.
  EXPECT_EQ(collector.requestCount(kPending), pendingBefore + 1);
  gate->open();
  // Two notifications: the configuration's pending action and the one from the gated fetch.
  ASSERT_TRUE(testing::waitUntil([&] { return posted().size() >= 2; }, 20s));

  ASSERT_TRUE(testing::waitUntil(
      [&] {
        // Once its actions are posted, the fetch has ended and the next activation asks again.
        host::applicationDidBecomeActive();
        // Retried for the same reason as above, until the fetch has ended and a new one starts.
        return collector.waitForRequests(kPending, pendingBefore + 2, 200ms);
      },
      20s));
}

}  // namespace
}  // namespace pulsegram
