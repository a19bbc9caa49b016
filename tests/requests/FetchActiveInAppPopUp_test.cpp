/*
 * These tests cover parsing of the active in-app pop-up answer and the live call made over
 * loopback. A table of single elements, each derived from one valid pop-up by removing or
 * replacing a key, shows which elements survive parsing and which actions they keep. Another test
 * shows that the answer's status must be known but does not filter the list. Two loopback tests
 * inspect the bodies a collector receives and how an HTTP failure reaches the caller.
 */
#include "requests/FetchActiveInAppPopUp.h"

#include "interface/RoadFixture.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// This builds the valid element. The table rows derive their variants from it with without and
// with.
json popUp(json actions = json::array()) {
  return {{"notificationId", "n-1"},
          {"campaignId", "c-1"},
          {"imageURL", "https://cdn.example.com/a.png"},
          {"actions", std::move(actions)}};
}

// The object is taken by value, so each row edits its own copy of popUp().
json without(json object, const char* key) {
  object.erase(key);
  return object;
}

json with(json object, const char* key, json value) {
  object[key] = std::move(value);
  return object;
}

struct PopUpRow {
  const char* name;
  json element;
  std::optional<std::vector<InAppPopUpModelAction>> actions;  // nullopt: the pop-up is dropped
};

class PopUpModelTest : public ::testing::TestWithParam<PopUpRow> {};

// Each element is wrapped in a SUCCESS answer. A row with no actions still expects the parse to
// succeed, but with an empty list: a bad element is dropped while the answer stays valid.
TEST_P(PopUpModelTest, KeepsWellFormedPopUpsAndActions) {
  const auto& row = GetParam();
  auto parsed =
      FetchActiveInAppPopUpResponse::make(json{{"status", "SUCCESS"}, {"inAppPopUps", {row.element}}});
  ASSERT_TRUE(parsed);
  if (!row.actions) {
    EXPECT_TRUE(parsed->inAppPopUps.empty());
    return;
  }
  ASSERT_EQ(parsed->inAppPopUps.size(), 1u);
  const auto& model = parsed->inAppPopUps[0];
  EXPECT_EQ(model.notificationId, "n-1");
  EXPECT_EQ(model.campaignId, "c-1");
  EXPECT_EQ(model.actions, *row.actions);
}

using Actions = std::vector<InAppPopUpModelAction>;

// Actions keep the order they were sent in, not index order. An index must be a whole number: "0"
// and 0.5 are dropped, while 1.0 is kept as 1. A missing value, a numeric name and a bare string
// entry are each dropped.
INSTANTIATE_TEST_SUITE_P(
    Rows, PopUpModelTest,
    ::testing::Values(PopUpRow{"NoActions", popUp(), Actions{}},
                      PopUpRow{"ActionsInOrder",
                               popUp(json::array({{{"name", "B"}, {"value", "b"}, {"index", 1}},
                                                  {{"name", "A"}, {"value", "a"}, {"index", 0}}})),
                               Actions{{"B", "b", 1}, {"A", "a", 0}}},
                      PopUpRow{"MalformedActionsDropped",
                               popUp(json::array({{{"name", "Text"}, {"value", "t"}, {"index", "0"}},
                                                  {{"name", "NoValue"}, {"index", 0}},
                                                  {{"name", 3}, {"value", "n"}, {"index", 0}},
                                                  {{"name", "Half"}, {"value", "h"}, {"index", 0.5}},
                                                  "button",
                                                  {{"name", "Whole"}, {"value", "w"}, {"index", 1.0}}})),
                               Actions{{"Whole", "w", 1}}},
                      PopUpRow{"ActionsMissing", without(popUp(), "actions"), std::nullopt},
                      PopUpRow{"ActionsNotAnArray", with(popUp(), "actions", json::object()), std::nullopt},
                      PopUpRow{"NotificationIdMissing", without(popUp(), "notificationId"), std::nullopt},
                      PopUpRow{"CampaignIdANumber", with(popUp(), "campaignId", 12), std::nullopt},
                      PopUpRow{"ImageURLNotAURL", with(popUp(), "imageURL", "not a url"), std::nullopt},
                      PopUpRow{"ImageURLEmpty", with(popUp(), "imageURL", ""), std::nullopt},
                      PopUpRow{"NotAnObject", json("pop-up"), std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PopUpResponseTest, TheStatusMustBeKnownButDoesNotGateTheList) {
  auto empty = FetchActiveInAppPopUpResponse::make(json{{"status", "SUCCESS"}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->inAppPopUps.empty());

  // An ERROR status still yields the pop-ups it carries.
  auto error = FetchActiveInAppPopUpResponse::make(json{{"status", "ERROR"}, {"inAppPopUps", {popUp()}}});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, FetchActiveInAppPopUpResponseStatus::ERROR);
  EXPECT_EQ(error->inAppPopUps.size(), 1u);

  // An unknown status, a missing status and a top-level array all fail with improperJSON. Each
  // failure also sends a remote log line ending in the answer's dump.
  for (const auto& answer :
       {json{{"status", "INVALID_INPUT"}}, json{{"inAppPopUps", {popUp()}}}, json::array()}) {
    testing::CapturedRemoteLog remote;
    auto parsed = FetchActiveInAppPopUpResponse::make(answer);
    ASSERT_FALSE(parsed) << answer.dump();
    EXPECT_EQ(parsed.error().kind(), ServerResultError::Kind::improperJSON);
    EXPECT_TRUE(remote.contains("Error while authenticating. : " + answer.dump())) << answer.dump();
  }
}

// Over loopback: the body names who asks, leaving out what is unknown, with a fresh id each call.
using PopUpCallTest = testing::RoadTest;

TEST_F(PopUpCallTest, EachCallSendsItsOwnIdAndWhatIsKnown) {
  collector.setReply("fetchActiveinAppPopUp",
                     collector::Reply::json(json{{"status", "SUCCESS"}, {"inAppPopUps", {popUp()}}}));
  // Before configuration there is no user, client record nor session.
  auto early = FetchActiveInAppPopUp::call();
  ASSERT_TRUE(early.waitFor(20s));
  ASSERT_FALSE(early.isFaulted());
  EXPECT_EQ((*early.result())->inAppPopUps.size(), 1u);

  Pulsegram::shared()->configure("app-1", UserId{"user-1"});
  auto later = FetchActiveInAppPopUp::call();
  ASSERT_TRUE(later.waitFor(20s));

  const auto bodies = testing::bodiesOf(collector, "fetchActiveinAppPopUp");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_FALSE(bodies[0].contains("userId"));
  EXPECT_FALSE(bodies[0].contains("appId"));
  EXPECT_FALSE(bodies[0].contains("sessionId"));
  EXPECT_EQ(bodies[1].value("userId", ""), "user-1");
  EXPECT_EQ(bodies[1].value("appId", ""), "app-1");
  EXPECT_TRUE(bodies[1].contains("sessionId"));
  for (const auto& body : bodies) {
    EXPECT_EQ(body.value("platform", ""), "iOS");
    EXPECT_TRUE(testing::isUpperUuid(body.value("idempotencyId", ""))) << body.dump();
    EXPECT_FALSE(testing::containsNull(body));
  }
  // Two consecutive calls carry different idempotency ids, so each call makes its own.
  EXPECT_NE(bodies[0]["idempotencyId"], bodies[1]["idempotencyId"]);
  // The signature, once made, names the device.
  EXPECT_TRUE(bodies[1].value("deviceId", "").ends_with("app-1"));
}

TEST_F(PopUpCallTest, AFailedAnswerFailsTheCall) {
  // The HTTP 503 fails the call even though the body's status says SUCCESS, and the error code
  // carries that HTTP status.
  collector.queueReply("fetchActiveinAppPopUp", collector::Reply::json(json{{"status", "SUCCESS"}}, 503));
  auto failed = FetchActiveInAppPopUp::call();
  ASSERT_TRUE(failed.waitFor(20s));
  ASSERT_TRUE(failed.isFaulted());
  EXPECT_EQ(failed.error()->code, 503);
}

}  // namespace
}  // namespace pulsegram
