/*
 * These tests check the JSON bodies that request tasks build: which keys each body has in a given
 * library state, where the values come from, and that the delivered text matches the built object.
 * Each row's arrange runs on a state with no bundle info and no device identifier. The test then
 * builds six kinds of task and compares their key sets. The row's log-events key set is the base
 * from which the attribute, token and acknowledgement sets are derived. The remaining tests check
 * values after configure, bodies frozen at build time and the compact form sent to the collector.
 */
#include <pulsegram/UserContext.h>

#include <set>

#include "interface/RoadFixture.h"
#include "platform/Device.h"
#include "requests/AcknowledgePushNotificationTask.h"
#include "requests/AuthenticateUserTask.h"
#include "requests/LogDeviceAttributesTask.h"
#include "requests/LogEventsTask.h"
#include "requests/LogUserAttributesTask.h"
#include "requests/NewDeviceTokenTask.h"
#include "sessions/SessionManager.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using testing::json;
using Keys = std::set<std::string>;

// This fixed identifier is the device-identifier override in the rows and tests that set one.
constexpr const char* kDeviceId = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";

// Only top-level keys are collected, so nested objects such as events are not inspected.
Keys keysOf(const json& body) {
  Keys keys;
  for (const auto& item : body.items()) keys.insert(item.key());
  return keys;
}

// Every body in every row carries these two keys.
const Keys kAlways{"idempotencyId", "platform"};

// Keys is taken by value, so adding keys never alters kAlways or a row's set.
Keys with(Keys keys, std::initializer_list<const char*> more) {
  for (const auto* key : more) keys.insert(key);
  return keys;
}

// The state the library is in when a task is built, and the keys its body then has.
struct BodyRow {
  const char* name;
  std::function<void()> arrange;
  Keys logEventsKeys;
  Keys authenticationKeys;  // built with a last-logged-in user id
};

void PrintTo(const BodyRow& row, std::ostream* out) { *out << row.name; }

class RequestBodyTest : public testing::RoadTest, public ::testing::WithParamInterface<BodyRow> {
 protected:
  // This runs after RoadTest::SetUp, so these blank values replace the base state before each
  // row's arrange adds its own.
  void SetUp() override {
    RoadTest::SetUp();
    // By default: no bundle info and no device identifier, so that every key is earned.
    host::setBundleInfo({});
    platform::Device::current().setOverride(platform::Device::Fact::identifierForVendor, std::nullopt);
  }
};

TEST_P(RequestBodyTest, KeysArePresentOnlyWithAValue) {
  const auto& row = GetParam();
  row.arrange();

  std::vector<Event> events{Event::make("first"), Event::make("second")};
  LogEventsTask logEvents(events);
  const auto& body = logEvents.params();
  EXPECT_EQ(keysOf(body), row.logEventsKeys) << body.dump();
  EXPECT_FALSE(testing::containsNull(body)) << body.dump();
  EXPECT_EQ(body["platform"], "iOS");
  // The idempotency id in the body is the task's own id, an upper-case UUID.
  EXPECT_EQ(body["idempotencyId"], logEvents.idempotencyId());
  EXPECT_TRUE(testing::isUpperUuid(logEvents.idempotencyId()));
  ASSERT_EQ(body["events"].size(), 2u);
  EXPECT_EQ(body["events"][0], events[0].params());
  EXPECT_EQ(body["events"][1], events[1].params());

  // A previous user id puts lastLoggedInUserId into every row's authentication keys.
  AuthenticateUserTask authentication(std::string("previous-user"));
  const auto& auth = authentication.params();
  EXPECT_EQ(keysOf(auth), row.authenticationKeys) << auth.dump();
  EXPECT_FALSE(testing::containsNull(auth)) << auth.dump();
  EXPECT_EQ(auth["platform"], "iOS");
  EXPECT_EQ(auth["lastLoggedInUserId"], "previous-user");
  EXPECT_EQ(auth["idempotencyId"], authentication.idempotencyId());

  // The attribute bodies carry the log-events identity keys, without "appVersion".
  Keys attributeKeys = row.logEventsKeys;
  // The attribute sets are the log-events set minus events and appVersion. In the "Configured"
  // row, for example, that leaves userId, appId, sessionId, deviceId and customerAccountId, plus
  // the two keys every body has.
  attributeKeys.erase("events");
  attributeKeys.erase("appVersion");
  auto model = UserAttributeModel::make("Email Id", "ada@example.com");
  ASSERT_TRUE(model);
  LogUserAttributesTask userAttributes({*model});
  const auto& user = userAttributes.params();
  EXPECT_EQ(keysOf(user), with(attributeKeys, {"userAttributes"})) << user.dump();
  EXPECT_EQ(user["userAttributes"], json::array({model->params()}));
  EXPECT_EQ(user["idempotencyId"], userAttributes.idempotencyId());

  LogDeviceAttributesTask deviceAttributes({{"OS", "Debian"}, {"Make", "ACME"}});
  const auto& device = deviceAttributes.params();
  EXPECT_EQ(keysOf(device), with(attributeKeys, {"deviceAttributes"})) << device.dump();
  EXPECT_EQ(device["deviceAttributes"], (json{{"OS", "Debian"}, {"Make", "ACME"}}));
  EXPECT_EQ(device["idempotencyId"], deviceAttributes.idempotencyId());
  EXPECT_NE(device["idempotencyId"], user["idempotencyId"]);

  // The token body has the attribute bodies' keys; the acknowledgement, the log-events ones.
  NewDeviceTokenTask tokenTask(DeviceToken{{0x0A, 0xFF}});
  const auto& token = tokenTask.params();
  EXPECT_EQ(keysOf(token), with(attributeKeys, {"deviceToken", "appInDistribution"})) << token.dump();
  EXPECT_EQ(token["deviceToken"], "0aff");
  EXPECT_EQ(token["appInDistribution"], true);
  EXPECT_EQ(token["idempotencyId"], tokenTask.idempotencyId());

  AcknowledgePushNotificationTask acknowledgement("notification-7");
  const auto& ack = acknowledgement.params();
  // The acknowledgement keeps appVersion, unlike the attribute and token bodies, and drops only
  // events.
  Keys ackKeys = row.logEventsKeys;
  ackKeys.erase("events");
  EXPECT_EQ(keysOf(ack), with(ackKeys, {"notificationId"})) << ack.dump();
  EXPECT_EQ(ack["notificationId"], "notification-7");
  EXPECT_EQ(ack["idempotencyId"], acknowledgement.idempotencyId());

  // Whatever the state, the organization id never travels and a missing source never leaves
  // an empty placeholder.
  for (const auto* each : {&body, &auth, &user, &device, &token, &ack}) {
    for (const auto& item : each->items()) {
      EXPECT_NE(item.key(), "organizationId");
      if (item.value().is_string()) {
        EXPECT_FALSE(item.value().get<std::string>().empty()) << item.key();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, RequestBodyTest,
    ::testing::Values(
        BodyRow{"Nothing", [] {}, with(kAlways, {"events"}), with(kAlways, {"lastLoggedInUserId"})},
        BodyRow{"DeviceIdentifierOnly",
                [] {
                  platform::Device::current().setOverride(platform::Device::Fact::identifierForVendor,
                                                          std::string(kDeviceId));
                },
                with(kAlways, {"events", "deviceId"}), with(kAlways, {"lastLoggedInUserId", "deviceId"})},
        BodyRow{"BundleInfo",
                [] {
                  // Bundle info adds appVersion to log-events bodies but bundleId to the
                  // authentication body, never the other way round.
                  host::setBundleInfo({{"CFBundleIdentifier", testing::kHostBundleId},
                                       {"CFBundleShortVersionString", testing::kHostVersion}});
                },
                with(kAlways, {"events", "appVersion"}), with(kAlways, {"lastLoggedInUserId", "bundleId"})},
        BodyRow{"VersionThatIsNotText",
                [] {
                  // Non-text bundle values produce no key, rather than a converted or empty value.
                  host::setBundleInfo({{"CFBundleShortVersionString", 12}, {"CFBundleIdentifier", 7}});
                },
                with(kAlways, {"events"}), with(kAlways, {"lastLoggedInUserId"})},
        BodyRow{"VersionThatIsANumberOrABoolean",
                [] {
                  host::setBundleInfo({{"CFBundleShortVersionString", 3.5}, {"CFBundleIdentifier", true}});
                },
                with(kAlways, {"events"}), with(kAlways, {"lastLoggedInUserId"})},
        BodyRow{"Configured",
                [] {
                  host::setBundleInfo({{"CFBundleIdentifier", testing::kHostBundleId},
                                       {"CFBundleShortVersionString", testing::kHostVersion}});
                  // The organization id given here never appears in a body, while the customer
                  // account id does. Only authentication adds loginMechanism.
                  Pulsegram::shared()->configure("app", OrganizationId{"dev-x"}, CustomerAccountId{"cust"});
                },
                with(kAlways, {"events", "userId", "appId", "sessionId", "deviceId", "appVersion",
                               "customerAccountId"}),
                with(kAlways, {"lastLoggedInUserId", "userId", "appId", "loginMechanism", "bundleId",
                               "deviceId", "sessionId", "customerAccountId"})}),
    [](const ::testing::TestParamInfo<BodyRow>& paramInfo) { return std::string(paramInfo.param.name); });

using RequestValueTest = testing::RoadTest;

TEST_F(RequestValueTest, ValuesComeFromTheRecordsSessionSignatureAndHostBundle) {
  platform::Device::current().setOverride(platform::Device::Fact::identifierForVendor,
                                          std::string(kDeviceId));
  Pulsegram::shared()->configure("app", CustomerAccountId{"cust"});
  auto context = UserContext::shared();
  // The session id is read before any body is built. value_or("") makes a missing session compare
  // equal to an empty string.
  const auto sessionId = SessionManager::sharedInstance().currentSessionId().value_or("");

  LogEventsTask logEvents({});
  const auto& body = logEvents.params();
  EXPECT_EQ(body["events"], json::array());
  EXPECT_EQ(body["userId"], context->userId().value_or(""));
  EXPECT_EQ(body["appId"], "app");
  EXPECT_EQ(body["sessionId"], sessionId);
  // The signature wins over the device identifier.
  EXPECT_EQ(body["deviceId"], context->deviceAppSignature().value_or(""));
  EXPECT_EQ(body["appVersion"], testing::kHostVersion);
  EXPECT_EQ(body["customerAccountId"], "cust");

  AuthenticateUserTask authentication(std::nullopt);
  const auto& auth = authentication.params();
  EXPECT_FALSE(auth.contains("lastLoggedInUserId"));
  EXPECT_FALSE(auth.contains("appVersion"));
  // configure was called without a user id, and the mechanism sent is "GUEST".
  EXPECT_EQ(auth["loginMechanism"], "GUEST");
  EXPECT_EQ(auth["bundleId"], testing::kHostBundleId);
  EXPECT_EQ(auth["sessionId"], sessionId);
  EXPECT_EQ(auth["deviceId"], body["deviceId"]);

  // An empty dictionary is still sent as one; the user's attributes keep their order.
  LogDeviceAttributesTask noAttributes({});
  // An empty map is sent as an empty JSON object, not as null or an array.
  EXPECT_EQ(noAttributes.params()["deviceAttributes"], json::object());
  EXPECT_EQ(noAttributes.params()["userId"], body["userId"]);
  auto first = UserAttributeModel::make("b", 1);
  auto second = UserAttributeModel::make("a", true);
  ASSERT_TRUE(first && second);
  LogUserAttributesTask two({*first, *second});
  EXPECT_EQ(two.params()["userAttributes"], json::array({first->params(), second->params()}));
  EXPECT_EQ(two.params()["sessionId"], sessionId);
  EXPECT_EQ(LogUserAttributesTask({}).params()["userAttributes"], json::array());

  // Bodies are frozen when built: a later session does not change them.
  host::applicationDidBecomeActive();
  EXPECT_NE(SessionManager::sharedInstance().currentSessionId(), sessionId);
  EXPECT_EQ(logEvents.params()["sessionId"], sessionId);
  LogEventsTask later({});
  EXPECT_NE(later.params()["sessionId"], sessionId);
  EXPECT_NE(later.idempotencyId(), logEvents.idempotencyId());
}

// What reaches the server is what was built: the same keys, sent as a compact JSON object.
TEST_F(RequestValueTest, DeliveredBodiesHaveTheBuiltShape) {
  Pulsegram::shared()->configure("app");
  Pulsegram::shared()->log("shape", {{"n", 1}});
  ASSERT_TRUE(flush(20s));
  auto bodies = testing::bodiesWithEvent(collector, "shape");
  ASSERT_EQ(bodies.size(), 1u);
  // Only the app id was configured, so no customerAccountId is present. The device override was
  // not set, yet deviceId is still present.
  EXPECT_EQ(keysOf(bodies[0]), (Keys{"events", "idempotencyId", "userId", "appId", "sessionId", "platform",
                                     "deviceId", "appVersion"}));
  EXPECT_EQ(bodies[0]["appVersion"], testing::kHostVersion);
  for (const auto& request : collector.requests()) {
    EXPECT_FALSE(testing::containsNull(request.json.value_or(json()))) << request.body;
    // The raw body text equals dump() of its parsed JSON, so it was sent compact, with no added
    // whitespace.
    EXPECT_EQ(request.body, request.json->dump());
  }
}

}  // namespace
}  // namespace pulsegram
