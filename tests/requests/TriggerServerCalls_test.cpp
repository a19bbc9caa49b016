/*
 * Tests how the two trigger server answers are parsed and how the bodies of the trigger requests
 * are built. Each response type's make returns one of two results. It returns a value with a
 * status and the elements that read well. Or it returns an improperJSON error that carries the
 * whole answer, and it writes one remote log line. Request bodies are checked through params().
 * The customer account id in the shared ReportingIdentity is set during the test and cleared again
 * at its end, so later tests see none.
 */
#include "requests/TriggerServerCalls.h"

#include <gtest/gtest.h>

#include <set>

#include "support/CapturedRemoteLog.h"
#include "support/ReportingIdentity.h"

namespace pulsegram {
namespace {

using nlohmann::json;

// Collects the top-level key names of a JSON object into a sorted set, so a body's keys can be
// compared without regard to order or values.
std::set<std::string> keysOf(const json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

// An answer whose status is missing or not one of the status texts fails, with one remote line
// quoting the whole answer, whichever of the two answer kinds it is.
TEST(TriggerResponseTest, UnknownStatusFailsWithTheAnswerQuoted) {
  // Each answer hits a different case: a lowercase status text, no status key at all, a number, a
  // null, and a top-level array. The first two would otherwise be well-formed answers of one kind
  // or the other.
  const json answers[] = {
      json{{"status", "success"}, {"surveyTriggerEvents", json::array()}},
      json{{"triggerActions", json::array()}},
      json{{"status", 1}},
      json{{"status", nullptr}},
      json::array({1, 2}),
  };
  // A fresh capture for each answer, so the two lines counted below come only from this answer's
  // two make calls.
  for (const auto& answer : answers) {
    testing::CapturedRemoteLog remote;
    auto lists = FetchTriggerWatchEventsListResponse::make(answer);
    auto actions = FetchActionsForTriggerEventResponse::make(answer);
    ASSERT_FALSE(lists) << answer.dump();
    ASSERT_FALSE(actions) << answer.dump();
    EXPECT_EQ(lists.error().kind(), ServerResultError::Kind::improperJSON);
    EXPECT_EQ(lists.error().payload(), answer);
    // The actions error is compared through failureReason. It must match what a freshly built
    // improperJSON error for the same answer gives.
    EXPECT_EQ(failureReason(actions.error()), failureReason(ServerResultError::improperJSON(answer)));
    const auto lines = remote.lines();
    ASSERT_EQ(lines.size(), 2u) << answer.dump();
    for (const auto& line : lines) {
      // Lines from either response type carry the same prefix, followed by the answer's compact
      // dump.
      EXPECT_NE(line.find("Error while getting actions. : " + answer.dump()), std::string::npos) << line;
    }
  }
}

TEST(TriggerResponseTest, WatchListsKeepGoodElementsInOrderWhateverTheStatus) {
  // Elements that lack a field, have a non-text field, or are not objects are dropped, and extra
  // keys are ignored. A known non-success status still parses. richPushTriggerEvents given as an
  // object instead of an array reads as empty.
  auto parsed = FetchTriggerWatchEventsListResponse::make(json::parse(R"({
    "status": "INVALID_INPUT",
    "surveyTriggerEvents": [
      {"eventName": "purchase", "featureId": "s-1"},
      {"eventName": "purchase"},
      {"featureId": "s-2"},
      {"eventName": 7, "featureId": "s-3"},
      "purchase",
      {"eventName": "signup", "featureId": "s-4", "extra": true}
    ],
    "richPushTriggerEvents": {"eventName": "purchase", "featureId": "c-1"}
  })"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->status, FetchTriggerWatchEventsListResponseStatus::INVALID_INPUT);
  EXPECT_EQ(parsed->surveyTriggerEvents, (std::vector<TriggerEvent>{{"purchase", "s-1"}, {"signup", "s-4"}}));
  EXPECT_TRUE(parsed->richPushTriggerEvents.empty());

  // Lists missing from the answer read as empty instead of failing the parse.
  auto bare = FetchTriggerWatchEventsListResponse::make(json{{"status", "SUCCESS"}});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->surveyTriggerEvents.empty());
  EXPECT_TRUE(bare->richPushTriggerEvents.empty());
}

TEST(TriggerResponseTest, ActionsKeepGoodElementsInOrderAndReadOnlyTheirOwnTypes) {
  // Trace: the lowercase "survey" action and the bare 7 are dropped. So is the survey without
  // forEventName. A surveyId of 12 keeps the action but drops the id. A rich-push inAppPopUp
  // object is kept as its dump with sorted keys. Text in that field reads as absent, as does the
  // missing campaign id.
  auto parsed = FetchActionsForTriggerEventResponse::make(json::parse(R"({
    "status": "ERROR",
    "triggerActions": [
      {"actionType": "Survey", "forEventName": "purchase", "surveyId": "s-1"},
      {"actionType": "survey", "forEventName": "purchase", "surveyId": "s-lower"},
      {"actionType": "Survey", "surveyId": "s-no-event"},
      {"actionType": "Survey", "forEventName": "purchase", "surveyId": 12},
      {"actionType": "RichPushCampaign", "forEventName": "purchase", "richPushCampaignId": "c-1",
       "inAppPopUp": {"title": "Hi", "buttons": [{"label": "OK"}], "n": 1.5}},
      {"actionType": "RichPushCampaign", "forEventName": "purchase", "inAppPopUp": "{\"title\":\"x\"}"},
      7
    ]
  })"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->status, FetchActionsForTriggerEventResponseStatus::ERROR);
  const std::vector<TriggerAction> expected = {
      {TriggerActionType::Survey, "purchase", "s-1", std::nullopt, std::nullopt},
      {TriggerActionType::Survey, "purchase", std::nullopt, std::nullopt, std::nullopt},
      {TriggerActionType::RichPushCampaign, "purchase", std::nullopt, "c-1",
       R"({"buttons":[{"label":"OK"}],"n":1.5,"title":"Hi"})"},
      {TriggerActionType::RichPushCampaign, "purchase", std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(parsed->triggerActions, expected);

  // toDictionary holds only the fields that are present, with inAppPopUp as its stored text.
  EXPECT_EQ(expected[2].toDictionary(),
            (std::map<std::string, std::string>{{"actionType", "RichPushCampaign"},
                                                {"forEventName", "purchase"},
                                                {"richPushCampaignId", "c-1"},
                                                {"inAppPopUp", *expected[2].inAppPopUp}}));
  // A survey action without its id gives just the type and the event name.
  EXPECT_EQ(expected[1].toDictionary(),
            (std::map<std::string, std::string>{{"actionType", "Survey"}, {"forEventName", "purchase"}}));
}

TEST(TriggerRequestTest, BodiesCarryOnlyWhatIsPresent) {
  // The account id lives in the shared identity. It is cleared first and again at the end, so this
  // test's bodies and other tests stay apart.
  ReportingIdentity::shared().setCustomerAccountId(std::nullopt);
  EXPECT_EQ(FetchTriggerWatchEventsListRequest({"app", "u1"}).params(),
            (json{{"appId", "app"}, {"appUserId", "u1"}, {"platform", "iOS"}}));
  ReportingIdentity::shared().setCustomerAccountId("cust-1");
  EXPECT_EQ(FetchTriggerWatchEventsListRequest({"app", "u1"}).params()["customerAccountId"], "cust-1");

  // Absent id lists leave their keys out of the body entirely; they are not sent as empty arrays.
  FetchActionsForTriggerEventRequest bare{"app", "purchase", "u1", std::nullopt, std::nullopt};
  EXPECT_EQ(keysOf(bare.params()),
            (std::set<std::string>{"appId", "appUserId", "triggerEventName", "platform"}));
  FetchActionsForTriggerEventRequest full{"app", "purchase", "u1",
                                          std::vector<std::string>{"s-2", "s-1", "s-2"},
                                          std::vector<std::string>{"c-1"}};
  // Id lists go out in their given order, with duplicates kept.
  EXPECT_EQ(full.params()["surveyIds"], json::array({"s-2", "s-1", "s-2"}));
  EXPECT_EQ(full.params()["richPushCampaignIds"], json::array({"c-1"}));
  // The action request carries no customer account id, even while the identity holds "cust-1".
  EXPECT_FALSE(full.params().contains("customerAccountId"));

  // The pending-actions body also leaves out the account id that is still set, giving exactly the
  // same three keys as the watch-list body without one.
  EXPECT_EQ(FetchPendingActionsRequest({"app", "u1"}).params(),
            (json{{"appId", "app"}, {"appUserId", "u1"}, {"platform", "iOS"}}));
  ReportingIdentity::shared().setCustomerAccountId(std::nullopt);
}

}  // namespace
}  // namespace pulsegram
