/*
 * Road tests of device and user attributes: each test configures the shared instance, flushes, and
 * reads the request bodies the fixture's `collector` recorded, along with the lines in `printed`.
 * Device attributes are sent when they differ from the ones last recorded in the client record,
 * and again on every user change even when nothing differs. Later runs are child processes started
 * on the same data directory, with the OS version handed over through an environment variable, so
 * what was sent must survive between processes. Each accepted user-attribute value arrives in a
 * request of its own carrying its data type. Refused values print one line per call and send
 * nothing.
 */
#include <pulsegram/UserContext.h>

#include <algorithm>
#include <any>
#include <limits>

#include "interface/RoadFixture.h"
#include "model/DeviceAttribute.h"
#include "platform/Device.h"
#include "store/ClientRecordView.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using namespace std::chrono;
using testing::json;

// The parent sets this variable in the child's environment, and the child puts the value in place
// of the device's system version before it configures.
constexpr const char* kOsVersionVariable = "PULSEGRAM_ROAD_CHILD_OS_VERSION";

std::vector<json> deviceBodies(const collector::Collector& collector) {
  return testing::bodiesOf(collector, "logDeviceAttributes");
}

// Keys the attribute bodies never carry.
void expectNoForeignKeys(const json& body) {
  for (const char* key : {"appVersion", "bundleId", "loginMechanism", "organizationId"}) {
    EXPECT_FALSE(body.contains(key)) << key << " in " << body.dump();
  }
}

using DeviceAttributesTest = testing::RoadTest;

// Four bodies in all: the first configure sends one, a reconfigure on the same device sends none,
// a new system version sends a second, and setting and then resetting the user id send one each.
TEST_F(DeviceAttributesTest, SentWhenChangedAtConfigurationAndAlwaysWhenTheUserChanges) {
  auto pulsegram = Pulsegram::shared();
  pulsegram->configure("app-1", OrganizationId{"dev-x"});
  ASSERT_TRUE(flush(20s));
  auto bodies = deviceBodies(collector);
  ASSERT_EQ(bodies.size(), 1u);
  const auto sent = DeviceAttributes::infoDictionary();
  EXPECT_EQ(bodies[0]["deviceAttributes"], json(sent));
  EXPECT_EQ(bodies[0]["deviceAttributes"]["App Bundle Identifier"], testing::kHostBundleId);
  EXPECT_EQ(bodies[0]["deviceAttributes"]["App Version"], testing::kHostVersion);
  EXPECT_EQ(bodies[0]["userId"], UserContext::shared()->userId().value_or(""));
  EXPECT_EQ(bodies[0]["appId"], "app-1");
  EXPECT_EQ(bodies[0]["deviceId"], UserContext::shared()->deviceAppSignature().value_or(""));
  expectNoForeignKeys(bodies[0]);
  // The client record keeps exactly the dictionary that was sent.
  EXPECT_EQ(ClientRecordView::shared().client()->deviceAttributesSent, sent);

  pulsegram->configure("app-1");  // unchanged device: nothing
  ASSERT_TRUE(flush(20s));
  EXPECT_EQ(deviceBodies(collector).size(), 1u);

  // The override stays in place until resetOverrides below, so it also applies to the bodies sent
  // on the user changes.
  platform::Device::current().setOverride(platform::Device::Fact::systemVersion, "99.1");
  pulsegram->configure("app-1");
  ASSERT_TRUE(flush(20s));
  bodies = deviceBodies(collector);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["deviceAttributes"]["OS Version"], "99.1");

  // Unchanged, but a user change sends them all the same.
  pulsegram->setUserId("user-9");
  ASSERT_TRUE(flush(20s));
  pulsegram->resetUserId();
  ASSERT_TRUE(flush(20s));
  bodies = deviceBodies(collector);
  // The two user changes produce two bodies with identical attributes, and the reset one carries
  // whatever userId UserContext holds afterwards.
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[2]["userId"], "user-9");
  EXPECT_EQ(bodies[3]["userId"], UserContext::shared()->userId().value_or(""));
  EXPECT_EQ(bodies[3]["deviceAttributes"], bodies[2]["deviceAttributes"]);
  EXPECT_NE(bodies[3]["userId"], "user-9");
  for (const auto& body : bodies) expectNoForeignKeys(body);
  platform::Device::current().resetOverrides();
  // A passing test prints nothing; the first printed line is only read for the failure message.
  EXPECT_TRUE(printed.lines().empty()) << printed.lines().front();
}

// A run of the host on this test's data directory; an OS version handed over replaces the
// device's own.
TEST(RoadChild, ConfigureOnThisOsVersionAndExit) {
  // This test is meant for a child process started by runChild; setUpChild points it at the
  // parent's data directory and base URL.
  PULSEGRAM_CHILD_ONLY();
  ASSERT_TRUE(testing::setUpChild(*childDataDirectory, *childBaseURL));
  if (auto version = testing::environmentValue(kOsVersionVariable)) {
    platform::Device::current().setOverride(platform::Device::Fact::systemVersion, *version);
  }
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(20s));
}

// The sequence is: a first run sends, an identical second run sends nothing, "99.2" sends a second
// body for the same user, and repeating "99.2" sends nothing.
TEST_F(DeviceAttributesTest, LaterRunsSendThemOnlyWhenTheDeviceChanged) {
  auto run = [&](std::optional<std::string> osVersion) {
    auto variables = childVariables();
    if (osVersion) variables[kOsVersionVariable] = *osVersion;
    auto child = testing::runChild("RoadChild.ConfigureOnThisOsVersionAndExit", variables, 60s);
    // A run counts only if the child exits with status 0 within 60 seconds.
    return child.exitedInTime && child.exitStatus == 0;
  };
  ASSERT_TRUE(run(std::nullopt));
  ASSERT_EQ(deviceBodies(collector).size(), 1u);
  ASSERT_TRUE(run(std::nullopt));
  EXPECT_EQ(deviceBodies(collector).size(), 1u);
  ASSERT_TRUE(run("99.2"));
  auto bodies = deviceBodies(collector);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["deviceAttributes"]["OS Version"], "99.2");
  EXPECT_EQ(bodies[1]["userId"], bodies[0]["userId"]);
  ASSERT_TRUE(run("99.2"));
  EXPECT_EQ(deviceBodies(collector).size(), 2u);
}

using UserAttributesTest = testing::RoadTest;

// Pairs one value a user attribute accepts with the attribute dictionary the server should receive
// for it.
struct AcceptedCase {
  const char* label;
  std::string key;
  Value value;
  json expected;  // the attribute's dictionary without "loggedAtTime"
};

TEST_F(UserAttributesTest, EachAcceptedTypeArrivesAsOneRequestWithItsDataType) {
  auto pulsegram = Pulsegram::shared();
  pulsegram->configure("app-1");
  ASSERT_TRUE(flush(20s));

  // Every number arrives as a double in numberValue (42 becomes 42.0, and unsigned 7 becomes 7.0),
  // a date arrives as text with milliseconds and a Z suffix, and ill-formed bytes are repaired in
  // the name as well as in the value.
  const std::vector<AcceptedCase> cases = {
      {"text",
       "Email Id",
       "ada@example.com",
       {{"name", "Email Id"}, {"dataType", "String"}, {"stringValue", "ada@example.com"}}},
      {"integer", "age", 42, {{"name", "age"}, {"dataType", "Number"}, {"numberValue", 42.0}}},
      {"unsigned integer",
       "visits",
       std::uint64_t{7},
       {{"name", "visits"}, {"dataType", "Number"}, {"numberValue", 7.0}}},
      {"floating point", "score", 2.5, {{"name", "score"}, {"dataType", "Number"}, {"numberValue", 2.5}}},
      {"date",
       "Date Of Birth",
       sys_days{1969y / July / 20} + 20h + 17min,
       {{"name", "Date Of Birth"}, {"dataType", "Date"}, {"stringValue", "1969-07-20T20:17:00.000Z"}}},
      {"boolean false",
       "subscribed",
       false,
       {{"name", "subscribed"}, {"dataType", "Boolean"}, {"booleanValue", false}}},
      {"ill-formed text repaired",
       "nick\xFF",
       "Ad\xC3",
       {{"name", "nick\xEF\xBF\xBD"}, {"dataType", "String"}, {"stringValue", "Ad\xEF\xBF\xBD"}}},
  };
  // userAttributeFromRawValue turns a well-known name such as "Email Id" into its enum; any other
  // key goes through the overload that takes a plain name.
  for (const auto& c : cases) {
    // The well-known names go through their own form.
    if (auto attribute = userAttributeFromRawValue(c.key)) {
      pulsegram->set(c.value, *attribute);
    } else {
      pulsegram->set(c.value, c.key);
    }
  }
  ASSERT_TRUE(flush(20s));
  // Requests travel side by side, so they may arrive in any order: each is found by its name.
  auto bodies = testing::bodiesOf(collector, "logUserAttributes");
  // Each set call makes exactly one request, so there are as many bodies as cases.
  ASSERT_EQ(bodies.size(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto body = std::find_if(bodies.begin(), bodies.end(), [&](const json& each) {
      return each["userAttributes"].size() == 1 && each["userAttributes"][0]["name"] == c.expected["name"];
    });
    ASSERT_NE(body, bodies.end());
    auto attribute = (*body)["userAttributes"][0];
    EXPECT_TRUE(attribute.contains("loggedAtTime"));
    // The loggedAtTime value depends on the clock, so the test only checks that it is present and
    // then drops it before comparing.
    attribute.erase("loggedAtTime");
    EXPECT_EQ(attribute, c.expected);
    EXPECT_EQ((*body)["userId"], UserContext::shared()->userId().value_or(""));
    EXPECT_TRUE(body->contains("sessionId"));
    expectNoForeignKeys(*body);
  }
  EXPECT_TRUE(printed.lines().empty()) << printed.lines().front();
}

// A value that must be refused, together with the line its refusal prints.
struct RefusedCase {
  const char* label;
  Value value;
  const char* line;
};

TEST_F(UserAttributesTest, RefusedValuesPrintTheirLineOnceAndSendNothing) {
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(20s));
  // The first line covers kinds that user attributes never take; the second covers numbers and
  // dates of an accepted kind whose value is out of range, such as NaN, the infinities, and a date
  // after year 9999.
  const char* kWrongType = "Invalid User Attribute Value Type Exception";
  const char* kUntypable = "Invalid Event Attribute Value Execption";
  const std::vector<RefusedCase> cases = {
      {"array", Value::Array{"a", "b"}, kWrongType},
      {"dictionary", Value::Dictionary{{"a", 1}}, kWrongType},
      {"null", Value(), kWrongType},
      {"null text pointer", static_cast<const char*>(nullptr), kWrongType},
      {"object", Value::fromObject(std::any(3)), kWrongType},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), kUntypable},
      {"infinity", std::numeric_limits<double>::infinity(), kUntypable},
      {"minus infinity", -std::numeric_limits<float>::infinity(), kUntypable},
      {"date past year 9999", sys_days{year{9999} / December / 31} + days{1}, kUntypable},
  };
  for (const auto& c : cases) {
    const auto before = printed.lines().size();
    // Both the plain-name form and the well-known-attribute form are called, so each case must add
    // exactly two copies of its line after the lines that were already printed.
    Pulsegram::shared()->set(c.value, "attribute");
    Pulsegram::shared()->set(c.value, UserAttribute::country);
    const auto lines = printed.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
              (std::vector<std::string>{c.line, c.line}))
        << c.label;
  }
  ASSERT_TRUE(flush(20s));
  // No refused value produces a request.
  EXPECT_EQ(collector.requestCount("logUserAttributes"), 0u);
}

}  // namespace
}  // namespace pulsegram
