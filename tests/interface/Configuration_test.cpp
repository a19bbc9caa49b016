/*
 * Tests what configuring the library leaves in the shared UserContext and what requests it sends
 * to a local collector. Each RoadTest case calls configure, then flush, and only then reads the
 * collector, since requests go out asynchronously. One case runs RoadChild.ConfigureFlushAndExit
 * as a child process on the same data directory, so this process can check what a second run reads
 * back before it configures. ConfigureVariantTest starts four collectors, one per Environment, and
 * registers their URLs as the base URLs. Each of its rows then checks which collector got the
 * traffic and which ids the bodies carry.
 */
#include <pulsegram/UserContext.h>

#include <set>

#include "dispatch/RequestQueue.h"
#include "interface/PulsegramInternal.h"
#include "interface/RoadFixture.h"
#include "platform/UserDefaults.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using testing::eventsNamed;
using testing::json;
using testing::RoadTest;

// A multiset, so an event sent twice counts twice; an event without a name counts as the empty
// string.
std::multiset<std::string> eventNames(const collector::Collector& collector) {
  std::multiset<std::string> names;
  for (const auto& event : testing::eventsIn(collector.requests())) names.insert(event.value("name", ""));
  return names;
}

using ConfigurationTest = RoadTest;

TEST_F(ConfigurationTest, FirstRunQueuesAuthenticationSessionStartAndInstall) {
  auto context = UserContext::shared();
  EXPECT_FALSE(context->isInitialized());
  EXPECT_FALSE(context->appId());

  // The first configure of a fresh data directory; the flush below waits until what it queued has
  // been sent.
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(20s));

  // The trigger manager asks for its watch list and the pending actions, once each.
  ASSERT_TRUE(collector.waitForRequests("fetchTriggerWatchEventsList", 1, 20s));
  ASSERT_TRUE(collector.waitForRequests("fetchPendingActions", 1, 20s));
  // Any request beyond authentication, events, device attributes and the two trigger-manager
  // fetches breaks this equality; expected here 1 + 2 + 1 + 2 = 6.
  EXPECT_EQ(collector.requestCount(), collector.requestCount("authenticateUser") +
                                          collector.requestCount("logEvents") +
                                          collector.requestCount("logDeviceAttributes") + 2);
  EXPECT_EQ(collector.requestCount("authenticateUser"), 1u);
  EXPECT_EQ(collector.requestCount("logDeviceAttributes"), 1u);
  EXPECT_EQ(eventNames(collector), (std::multiset<std::string>{"app_install", "app_session_start"}));
  // Both are queued one by one, bypassing the batcher.
  EXPECT_EQ(collector.requestCount("logEvents"), 2u);

  auto install = eventsNamed(collector, "app_install");
  ASSERT_EQ(install.size(), 1u);
  auto installTime = testing::textParameter(install[0], "install_time");
  ASSERT_TRUE(installTime) << install[0].dump();
  EXPECT_EQ(installTime->size(), 24u) << *installTime;  // 2024-01-02T03:04:05.678Z
  // This stored install mark is what keeps later configures from sending app_install again; the
  // next test removes it.
  EXPECT_TRUE(platform::UserDefaults::standard().string("com.br.core.app.install.id"));

  EXPECT_TRUE(context->isInitialized());
  EXPECT_EQ(context->appId(), "app-1");
  EXPECT_EQ(context->loginMechanism(), "GUEST");
  ASSERT_TRUE(context->userId());
  EXPECT_TRUE(testing::isUpperUuid(*context->userId()));
  // GoogleTest streams the message only when the expectation fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(printed.lines().empty()) << printed.lines().front();
}

// With the mark present, the second configure adds no app_install (count stays 1); once the mark
// is removed, the third sends another (count 2).
TEST_F(ConfigurationTest, DeletingTheInstallMarkSendsAppInstallAgain) {
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(20s));
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(20s));
  EXPECT_EQ(eventsNamed(collector, "app_install").size(), 1u);

  platform::UserDefaults::standard().removeObject("com.br.core.app.install.id");
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(20s));
  EXPECT_EQ(eventsNamed(collector, "app_install").size(), 2u);
}

// The empty id must reach the body as an empty string. The "missing" default makes an absent key
// fail instead of matching "".
TEST_F(ConfigurationTest, EmptyAppIdIsConfiguredLikeAnyOther) {
  Pulsegram::shared()->configure("");
  ASSERT_TRUE(flush(20s));
  EXPECT_EQ(UserContext::shared()->appId(), "");
  auto auth = testing::bodiesOf(collector, "authenticateUser");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].value("appId", "missing"), "");
}

// The library keeps working through its own entry object when the host installs another.
TEST_F(ConfigurationTest, HostReplacementOfSharedLeavesTheLibraryItsOwnObject) {
  // Overrides the protocol's configure, user, attribute, log and push calls with empty bodies, so
  // a call through Pulsegram::shared() does nothing while the replacement is installed.
  struct Silent final : PulsegramProtocol {
    void configure(const std::string&) override {}
    void configure(const std::string&, const CustomerAccountId&) override {}
    void configure(const std::string&, const UserId&) override {}
    void configure(const std::string&, const UserId&, const CustomerAccountId&) override {}
    void configure(const std::string&, const OrganizationId&) override {}
    void configure(const std::string&, const OrganizationId&, const CustomerAccountId&) override {}
    void configure(const std::string&, const OrganizationId&, const UserId&) override {}
    void configure(const std::string&, const OrganizationId&, const UserId&,
                   const CustomerAccountId&) override {}
    void setUserId(const std::string&) override {}
    void setUserId(const std::string&, const CustomerAccountId&) override {}
    void resetUserId() override {}
    void set(const Value&, const std::string&) override {}
    void set(const Value&, UserAttribute) override {}
    void log(const std::string&, const Parameters&) override {}
    void log(const std::string&) override {}
    void didRegisterForRemoteNotificationsWithDeviceToken(std::span<const std::uint8_t>) override {}
    void didFailToRegisterForRemoteNotificationsWithError(const PlatformError&) override {}
    void requestUserNotificationsPermission() override {}
    void handleRemoteNotification(const Parameters&) override {}
    void handleRemoteNotification(const Parameters&, bool) override {}
  };
  auto replacement = std::make_shared<Silent>();
  Pulsegram::setShared(replacement);
  EXPECT_EQ(Pulsegram::shared(), replacement);

  // Bypasses the installed replacement. The session start arriving shows the library's own object
  // did the work, and the staging organization id shows it was stored.
  PulsegramInternal::sharedInternal().configure("app-1", OrganizationId{"stage-x"});
  ASSERT_TRUE(flush(20s));
  EXPECT_EQ(UserContext::shared()->organizationId(), "stage-x");
  EXPECT_EQ(eventsNamed(collector, "app_session_start").size(), 1u);

  // Passing null restores the library's own object as shared, which the identity check below
  // confirms.
  Pulsegram::setShared(nullptr);
  EXPECT_NE(Pulsegram::shared(), replacement);
  EXPECT_EQ(Pulsegram::shared().get(), &PulsegramInternal::sharedInternal());
}

// ---------------------------------------------------------------------------------------------
// A second run: a new process on the data directory an earlier run configured.

// The earlier run: configures, flushes and exits normally.
TEST(RoadChild, ConfigureFlushAndExit) {
  PULSEGRAM_CHILD_ONLY();
  // The child uses the parent's data directory and collector, so what it stores and sends is
  // visible to the parent test.
  ASSERT_TRUE(testing::setUpChild(*childDataDirectory, *childBaseURL));
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(20s));
}

// The child is the earlier run; it must exit cleanly before this process looks at the data
// directory.
TEST_F(ConfigurationTest, SecondRunIsConfiguredBeforeConfigureAndSendsNoInstall) {
  auto child = testing::runChild("RoadChild.ConfigureFlushAndExit", childVariables(), 60s);
  ASSERT_TRUE(child.started);
  ASSERT_TRUE(child.exitedInTime);
  ASSERT_EQ(child.exitStatus, 0);

  auto firstRun = collector.requests();
  auto firstAuth = testing::bodiesOf(firstRun, "authenticateUser");
  ASSERT_EQ(firstAuth.size(), 1u);
  EXPECT_EQ(eventsNamed(firstRun, "app_install").size(), 1u);
  // The guest id and device signature the child sent are kept so the second run can be compared
  // with them.
  const auto guestId = firstAuth[0].value("userId", "");
  const auto signature = firstAuth[0].value("deviceId", "");
  ASSERT_FALSE(guestId.empty());
  // Cleared so every count below covers only this process's requests.
  collector.clear();

  // This process has not touched the library until now.
  auto context = UserContext::shared();
  // This process has not configured yet, so these values can only come from what the child stored.
  EXPECT_TRUE(context->isInitialized());
  EXPECT_EQ(context->userId(), guestId);
  EXPECT_EQ(context->appId(), "app-1");

  // A log before configure must be accepted without the warning and sent with the stored user and
  // app ids.
  Pulsegram::shared()->log("before_configure", {{"n", 1}});
  ASSERT_TRUE(flush(20s));
  EXPECT_FALSE(printed.contains("Call configure before")) << printed.lines().front();
  auto early = testing::bodiesWithEvent(collector, "before_configure");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].value("userId", ""), guestId);
  EXPECT_EQ(early[0].value("appId", ""), "app-1");

  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(20s));
  // The install mark survived the child, so only the session start is sent.
  EXPECT_TRUE(eventsNamed(collector, "app_install").empty());
  EXPECT_EQ(eventsNamed(collector, "app_session_start").size(), 1u);
  auto auth = testing::bodiesOf(collector, "authenticateUser");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].value("lastLoggedInUserId", ""), guestId);
  EXPECT_EQ(auth[0].value("userId", ""), guestId);
  EXPECT_EQ(auth[0].value("loginMechanism", ""), "GUEST");
  // The signature was read back from the keychain, not made again.
  EXPECT_EQ(auth[0].value("deviceId", ""), signature);
  EXPECT_EQ(context->deviceAppSignature(), signature);
}

TEST_F(ConfigurationTest, IllFormedHostTextIsRepairedBeforeItTravels) {
  host::setBundleInfo(
      {{"CFBundleIdentifier", testing::kHostBundleId}, {"CFBundleShortVersionString", "3.\xFF"}});
  Pulsegram::shared()->configure("app-1", CustomerAccountId{"acct-\xC3"});
  Pulsegram::shared()->log("tap");
  ASSERT_TRUE(flush(20s));

  auto bodies = testing::bodiesWithEvent(collector, "tap");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("appVersion", ""), "3.\uFFFD");
  EXPECT_EQ(bodies[0].value("customerAccountId", ""), "acct-\uFFFD");
}

// ---------------------------------------------------------------------------------------------
// The configure variants: organization id (the server environment) and customer account id.

enum class Environment { production, alternateProduction, development, staging };

// One configure variant: the call to make and what must follow from it. environment indexes the
// collector that should get the traffic; the optionals are the expected stored ids.
struct VariantRow {
  const char* name;
  std::function<void(PulsegramProtocol&)> configure;
  Environment environment;
  std::optional<std::string> organizationId;
  std::optional<std::string> customerAccountId;
  std::optional<std::string> userId;  // none: a guest
  // An earlier configuration of the same run, whose requests are not looked at.
  std::function<void(PulsegramProtocol&)> before = {};
};

// GoogleTest uses this to print a parameter, so failures name the row instead of dumping its
// bytes.
void PrintTo(const VariantRow& row, std::ostream* out) { *out << row.name; }

// One collector per environment, so that where a request went shows which base URL was chosen.
class ConfigureVariantTest : public ::testing::TestWithParam<VariantRow> {
 protected:
  // Fatal assertions are not used in a constructor, so start and setup results are recorded here
  // and asserted in SetUp. start() is evaluated before started_, so every server is started even
  // after one fails.
  ConfigureVariantTest() {
    host::setDataDirectory(directory_.path());
    for (auto& server : servers_) started_ = server.start() && started_;
    // The order of these URLs must match the Environment enumerators, because server() indexes by
    // the enumerator's value. Only the staging URL carries a version path.
    accepted_ = host::setBaseURLs({servers_[0].baseUrl(), servers_[1].baseUrl(), servers_[2].baseUrl(),
                                   servers_[3].baseUrl("sdk/v3/")});
  }
  void SetUp() override {
    ASSERT_TRUE(started_);
    ASSERT_TRUE(accepted_);
  }
  // Relies on the enumerators being 0 to 3 in the same order as servers_.
  collector::Collector& server(Environment environment) { return servers_[static_cast<int>(environment)]; }

  testing::TemporaryDirectory directory_;
  collector::Collector servers_[4];
  bool started_ = true;
  bool accepted_ = false;
};

TEST_P(ConfigureVariantTest, OrganizationIdChoosesTheServerAndCustomerAccountIdTravelsInBodies) {
  const auto& row = GetParam();
  // The earlier configuration's requests are flushed and then cleared from every server, so only
  // the row's own configure is judged.
  if (row.before) {
    row.before(*Pulsegram::shared());
    ASSERT_TRUE(flush(20s));
    for (auto& each : servers_) each.clear();
  }
  row.configure(*Pulsegram::shared());
  Pulsegram::shared()->log("after_configure");
  ASSERT_TRUE(flush(20s));

  // A request on any other collector means a wrong base URL was chosen.
  for (auto environment : {Environment::production, Environment::alternateProduction,
                           Environment::development, Environment::staging}) {
    if (environment != row.environment) {
      EXPECT_EQ(server(environment).requestCount(), 0u);
    }
  }
  auto& chosen = server(row.environment);
  ASSERT_EQ(chosen.requestCount("authenticateUser"), 1u);
  EXPECT_EQ(testing::eventsNamed(chosen, "after_configure").size(), 1u);
  if (row.environment == Environment::staging) {
    for (const auto& request : chosen.requests()) EXPECT_EQ(request.versionPath, "sdk/v3/");
  }

  auto context = UserContext::shared();
  EXPECT_EQ(context->organizationId(), row.organizationId);
  // The customer account id is read through UserContext, so the shared context is cast to it.
  EXPECT_EQ(std::dynamic_pointer_cast<UserContext>(context)->customerAccountId(), row.customerAccountId);

  auto bodies = testing::bodiesOf(chosen, "authenticateUser");
  for (auto& body : testing::bodiesOf(chosen, "logEvents")) bodies.push_back(std::move(body));
  for (const auto& body : bodies) {
    // The organization id only selects the server; it never travels in a body, while the customer
    // account id travels exactly when one was configured.
    EXPECT_FALSE(body.contains("organizationId")) << body.dump();
    if (row.customerAccountId) {
      EXPECT_EQ(body.value("customerAccountId", ""), *row.customerAccountId) << body.dump();
    } else {
      EXPECT_FALSE(body.contains("customerAccountId")) << body.dump();
    }
  }

  // lastLoggedInUserId appears only when an earlier configuration stored a user. The different
  // defaults make two missing keys fail rather than compare equal.
  auto auth = testing::bodiesOf(chosen, "authenticateUser")[0];
  if (row.before) {
    // The user stored by the earlier configuration stays.
    EXPECT_EQ(auth.value("lastLoggedInUserId", ""), auth.value("userId", "-"));
  } else {
    EXPECT_FALSE(auth.contains("lastLoggedInUserId"));
  }
  if (row.userId) {
    EXPECT_EQ(auth.value("userId", ""), *row.userId);
    EXPECT_EQ(auth.value("loginMechanism", ""), "AUTH");
  } else {
    // Without a user id the library makes a guest id, an uppercase UUID, and logs in as GUEST; a
    // given id logs in as AUTH.
    EXPECT_TRUE(testing::isUpperUuid(auth.value("userId", "")));
    EXPECT_EQ(auth.value("loginMechanism", ""), "GUEST");
  }
}

// The test names come from each row's name, so these names must stay valid GoogleTest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Variants, ConfigureVariantTest,
    ::testing::Values(
        VariantRow{"AppOnly", [](PulsegramProtocol& p) { p.configure("app"); }, Environment::production,
                   std::nullopt, std::nullopt, std::nullopt},
        VariantRow{"Customer", [](PulsegramProtocol& p) { p.configure("app", CustomerAccountId{"cust-1"}); },
                   Environment::production, std::nullopt, "cust-1", std::nullopt},
        VariantRow{"User", [](PulsegramProtocol& p) { p.configure("app", UserId{"user-1"}); },
                   Environment::production, std::nullopt, std::nullopt, "user-1"},
        VariantRow{
            "UserCustomer",
            [](PulsegramProtocol& p) { p.configure("app", UserId{"user-2"}, CustomerAccountId{"cust-2"}); },
            Environment::production, std::nullopt, "cust-2", "user-2"},
        VariantRow{"Development",
                   [](PulsegramProtocol& p) { p.configure("app", OrganizationId{"dev-acme"}); },
                   Environment::development, "dev-acme", std::nullopt, std::nullopt},
        VariantRow{"StagingCustomer",
                   [](PulsegramProtocol& p) {
                     // The "stage-" prefix selects staging, whose requests must use the "sdk/v3/"
                     // path.
                     p.configure("app", OrganizationId{"stage-acme"}, CustomerAccountId{"cust-3"});
                   },
                   Environment::staging, "stage-acme", "cust-3", std::nullopt},
        VariantRow{"AlternateUser",
                   [](PulsegramProtocol& p) {
                     // The "tessaline-" prefix selects the alternate production server.
                     p.configure("app", OrganizationId{"tessaline-acme"}, UserId{"user-3"});
                   },
                   Environment::alternateProduction, "tessaline-acme", std::nullopt, "user-3"},
        VariantRow{"UnknownPrefixAll",
                   [](PulsegramProtocol& p) {
                     // An organization id with no known prefix still goes to production but is
                     // stored as given.
                     p.configure("app", OrganizationId{"acme"}, UserId{"user-4"},
                                 CustomerAccountId{"cust-4"});
                   },
                   Environment::production, "acme", "cust-4", "user-4"},
        // The prefixes are case-sensitive.
        VariantRow{"UpperCaseDev",
                   [](PulsegramProtocol& p) { p.configure("app", OrganizationId{"DEV-acme"}); },
                   Environment::production, "DEV-acme", std::nullopt, std::nullopt},
        // A second configuration replaces the stored ids, except the user-id-only variant.
        VariantRow{"AppOnlyClearsOrganization", [](PulsegramProtocol& p) { p.configure("app"); },
                   Environment::production, std::nullopt, std::nullopt, std::nullopt,
                   [](PulsegramProtocol& p) {
                     // The earlier dev organization and cust-5 are both cleared by the plain
                     // configure, so traffic returns to production with neither id.
                     p.configure("app", OrganizationId{"dev-acme"}, CustomerAccountId{"cust-5"});
                   }},
        VariantRow{"UserOnlyKeepsBoth", [](PulsegramProtocol& p) { p.configure("app", UserId{"user-6"}); },
                   Environment::development, "dev-acme", "cust-6", std::nullopt,
                   [](PulsegramProtocol& p) {
                     // The user-only configure keeps dev-acme and cust-6 from the earlier call, so
                     // traffic stays on development and still carries cust-6.
                     p.configure("app", OrganizationId{"dev-acme"}, CustomerAccountId{"cust-6"});
                   }},
        // Ill-formed UTF-8 in any id is repaired before it is stored or sent.
        VariantRow{"IllFormedCustomer",
                   [](PulsegramProtocol& p) { p.configure("app", CustomerAccountId{"cust-\xFF"}); },
                   Environment::production, std::nullopt, "cust-\uFFFD", std::nullopt},
        VariantRow{
            "IllFormedUserCustomer",
            [](PulsegramProtocol& p) { p.configure("app", UserId{"u\x80"}, CustomerAccountId{"c\x80"}); },
            Environment::production, std::nullopt, "c\uFFFD", "u\uFFFD"},
        VariantRow{"IllFormedOrganizationCustomer",
                   [](PulsegramProtocol& p) {
                     // The truncated three-byte sequence becomes a single U+FFFD. The repaired id
                     // still starts with "stage-", so staging is chosen.
                     p.configure("app", OrganizationId{"stage-\xE2\x82"}, CustomerAccountId{"\xFE"});
                   },
                   Environment::staging, "stage-\uFFFD", "\uFFFD", std::nullopt},
        VariantRow{
            "IllFormedOrganizationUser",
            [](PulsegramProtocol& p) { p.configure("app", OrganizationId{"dev-\xC0\xAF"}, UserId{"v\xFF"}); },
            Environment::development, "dev-\uFFFD\uFFFD", std::nullopt, "v\uFFFD"},
        VariantRow{"IllFormedEveryId",
                   [](PulsegramProtocol& p) {
                     // Each ill-formed byte is replaced on its own, judging by the expected
                     // values: F4 90 80 80 (beyond U+10FFFF) gives four U+FFFD, the surrogate ED
                     // A0 80 gives three, and the overlong C0 AF in the row above gives two.
                     p.configure("app\xC0", OrganizationId{"dev-\xF4\x90\x80\x80"},
                                 UserId{"user-\xED\xA0\x80"}, CustomerAccountId{"cust-\x80"});
                   },
                   Environment::development, "dev-\uFFFD\uFFFD\uFFFD\uFFFD", "cust-\uFFFD",
                   "user-\uFFFD\uFFFD\uFFFD"}),
    [](const ::testing::TestParamInfo<VariantRow>& paramInfo) { return std::string(paramInfo.param.name); });

}  // namespace
}  // namespace pulsegram
