/*
 * Drives the user identity through configure, setUserId and resetUserId and checks it in three
 * places: the store's user rows, the shared UserContext, and the authenticateUser bodies the
 * collector holds after a flush. A guest starts with an upper-case UUID as its user id and GUEST
 * as login mechanism. Setting a user replaces the single row with an AUTH one, and resetting makes
 * a new guest. A table of calls made before configure checks that each prints its one guard line,
 * queues and sends nothing, and leaves the context uninitialized.
 */
#include <pulsegram/UserContext.h>

#include "dispatch/RequestQueue.h"
#include "interface/RoadFixture.h"
#include "store/Store.h"
#include "store/UserRow.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using testing::json;

// An empty vector stands for a store read that yields nothing, so callers can check sizes either
// way.
std::vector<UserRow> storedUsers() {
  auto users = Store::shared()->getManagedObjects<UserRow>();
  return users ? users.value() : std::vector<UserRow>{};
}

// The authentication body naming `userId` as the current user.
std::optional<json> authenticationFor(const collector::Collector& collector, const std::string& userId) {
  // Returns the first matching body in arrival order.
  for (auto& body : testing::bodiesOf(collector, "authenticateUser")) {
    if (body.value("userId", "") == userId) return body;
  }
  return std::nullopt;
}

using UserTest = testing::RoadTest;

TEST_F(UserTest, SettingAUserAfterAGuestStartThenResettingToANewGuest) {
  auto pulsegram = Pulsegram::shared();
  auto context = UserContext::shared();
  pulsegram->configure("app-1");
  // Configure without a user id makes a guest whose id is an upper-case UUID.
  const auto guestId = context->userId().value_or("");
  ASSERT_TRUE(testing::isUpperUuid(guestId));

  pulsegram->setUserId("user-42");
  auto users = storedUsers();
  // Setting a user replaces the guest's row, so the store still holds one row.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].userId, "user-42");
  EXPECT_EQ(users[0].loginMechanism, "AUTH");
  EXPECT_EQ(context->userId(), "user-42");
  EXPECT_EQ(context->loginMechanism(), "AUTH");

  pulsegram->resetUserId();
  users = storedUsers();
  ASSERT_EQ(users.size(), 1u);
  const auto newGuestId = users[0].userId.value_or("");
  EXPECT_TRUE(testing::isUpperUuid(newGuestId)) << newGuestId;
  EXPECT_NE(newGuestId, guestId);
  EXPECT_EQ(users[0].loginMechanism, "GUEST");
  EXPECT_EQ(context->userId(), newGuestId);

  ASSERT_TRUE(flush(20s));
  // Three authentications: the guest at configure, user-42, and the new guest after the reset.
  EXPECT_EQ(collector.requestCount("authenticateUser"), 3u);
  auto signedIn = authenticationFor(collector, "user-42");
  ASSERT_TRUE(signedIn);
  // The switch away from the guest names that guest as lastLoggedInUserId; the reset body below
  // leaves the key out.
  EXPECT_EQ(signedIn->value("lastLoggedInUserId", ""), guestId);
  EXPECT_EQ(signedIn->value("loginMechanism", ""), "AUTH");

  auto reset = authenticationFor(collector, newGuestId);
  ASSERT_TRUE(reset);
  EXPECT_FALSE(reset->contains("lastLoggedInUserId")) << reset->dump();
  EXPECT_EQ(reset->value("loginMechanism", ""), "GUEST");
  EXPECT_TRUE(printed.lines().empty()) << printed.lines().front();
}

TEST_F(UserTest, ConfigureWithAUserIdKeepsTheStoredUserButSetUserIdSwitches) {
  auto pulsegram = Pulsegram::shared();
  pulsegram->configure("app-1", UserId{"first"});
  pulsegram->configure("app-1", UserId{"second"});
  // A second configure keeps the stored user "first" although it names "second"; only setUserId
  // switches.
  EXPECT_EQ(UserContext::shared()->userId(), "first");
  pulsegram->setUserId("second");
  EXPECT_EQ(UserContext::shared()->userId(), "second");
  ASSERT_EQ(storedUsers().size(), 1u);
}

TEST_F(UserTest, SetUserIdWithCustomerAccountKeepsItEvenBeforeConfiguration) {
  auto pulsegram = Pulsegram::shared();
  // Before configure the call prints its guard line, yet the customer account id is kept, as the
  // next lines show.
  pulsegram->setUserId("early", CustomerAccountId{"cust-early"});
  EXPECT_EQ(testing::countLines(printed, "Call configure before setting system user."), 1u);
  auto context = std::dynamic_pointer_cast<UserContext>(UserContext::shared());
  EXPECT_EQ(context->customerAccountId(), "cust-early");

  // configure(appId, userId) keeps the stored customer account id; setUserId replaces it.
  pulsegram->configure("app-1", UserId{std::nullopt});
  pulsegram->setUserId("user-7", CustomerAccountId{"cust-7"});
  ASSERT_TRUE(flush(20s));
  auto auth = testing::bodiesOf(collector, "authenticateUser");
  // One authentication comes from configure and one from setUserId.
  ASSERT_EQ(auth.size(), 2u);
  for (const auto& body : auth) {
    // Traced: the body naming user-7 must carry cust-7; the other, from configure with no user id,
    // still carries cust-early.
    auto expected = body.value("userId", "") == "user-7" ? "cust-7" : "cust-early";
    EXPECT_EQ(body.value("customerAccountId", ""), expected) << body.dump();
  }
}

// Every operation that needs configuration says so and sends nothing.
struct GuardRow {
  const char* name;
  // The call under test, made on the shared instance before any configure.
  std::function<void(PulsegramProtocol&)> call;
  // The one line that call must print, and nothing else.
  const char* line;
};

void PrintTo(const GuardRow& row, std::ostream* out) { *out << row.name; }

class GuardTest : public testing::RoadTest, public ::testing::WithParamInterface<GuardRow> {};

TEST_P(GuardTest, PrintsItsLineAndSendsNothing) {
  GetParam().call(*Pulsegram::shared());
  EXPECT_EQ(printed.lines(), std::vector<std::string>{GetParam().line});
  ASSERT_TRUE(flush(10s));
  // Flushing first means anything the call had queued would show: none is stored and none reached
  // the collector.
  EXPECT_EQ(RequestQueue::shared().storedCount(), 0u);
  EXPECT_EQ(collector.requestCount(), 0u);
  // The guard also leaves the user context uninitialized.
  EXPECT_FALSE(UserContext::shared()->isInitialized());
}

// Each test is named after its row, so the rows' names must stay unique.
INSTANTIATE_TEST_SUITE_P(
    BeforeConfiguration, GuardTest,
    ::testing::Values(GuardRow{"Log", [](PulsegramProtocol& p) { p.log("event"); },
                               "Call configure before logging events."},
                      GuardRow{"LogWithParameters",
                               [](PulsegramProtocol& p) {
                                 p.log("event", {{"a", 1}});
                               },
                               "Call configure before logging events."},
                      // The guard comes before the value check: no second line for the bad value.
                      GuardRow{"LogWithBadValue",
                               [](PulsegramProtocol& p) {
                                 p.log("event", {{"a", Value::Array{1}}});
                               },
                               "Call configure before logging events."},
                      GuardRow{"SetUserId", [](PulsegramProtocol& p) { p.setUserId("user"); },
                               "Call configure before setting system user."},
                      GuardRow{"SetUserIdWithCustomer",
                               [](PulsegramProtocol& p) { p.setUserId("user", CustomerAccountId{"c"}); },
                               "Call configure before setting system user."},
                      GuardRow{"ResetUserId", [](PulsegramProtocol& p) { p.resetUserId(); },
                               "Call configure before resetting system user."},
                      GuardRow{"SetAttribute", [](PulsegramProtocol& p) { p.set("Ada", "first name"); },
                               "Call configure before setting user attributes."},
                      GuardRow{"SetWellKnownAttribute",
                               [](PulsegramProtocol& p) { p.set("ada@example.com", UserAttribute::emailId); },
                               "Call configure before setting user attributes."},
                      GuardRow{"SetAttributeWithBadValue",
                               [](PulsegramProtocol& p) { p.set(Value::Array{1}, "tags"); },
                               "Call configure before setting user attributes."}),
    [](const ::testing::TestParamInfo<GuardRow>& paramInfo) { return std::string(paramInfo.param.name); });

}  // namespace
}  // namespace pulsegram
