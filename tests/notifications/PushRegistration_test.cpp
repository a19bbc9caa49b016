/*
 * Drives push registration through the shared library instance, with the fixture installing a fake
 * push platform and a manual clock. The tests cover: configure starts an attempt that fails after
 * 45 seconds of clock time; activations retry a failed attempt once each; a delivered token is
 * sent to the collector for every user; sending without a token or user fails. Two more groups
 * cover the 30-day window for reading notification settings and how those settings decide whether
 * the user is prompted. advanceAndSettle moves the clock and waits for the background timers that
 * became due.
 */
#include "notifications/PushRegistration.h"

#include <pulsegram/PushPlatform.h>

#include <array>
#include <atomic>

#include "interface/RoadFixture.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/UserDefaults.h"
#include "support/FakePushPlatform.h"
#include "support/LibraryError.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using testing::json;

constexpr const char* kTokenEndpoint = "newDeviceToken";
// kTokenHex is kToken written byte by byte as two lowercase hex digits, leading zeros kept (0x0a
// gives "0a", 0x00 gives "00"); sent bodies are compared with it.
constexpr std::array<std::uint8_t, 4> kToken{0x0a, 0xff, 0x00, 0x7b};
constexpr const char* kTokenHex = "0aff007b";

// The library with a push service the test answers for, on a clock the test moves.
class NotificationTest : public testing::RoadTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, then both fakes are installed before any test calls into the
    // library.
    RoadTest::SetUp();
    platform::setClock(clock);
    host::setPushPlatform(push);
  }
  void TearDown() override {
    // Both fakes are removed after the base tear-down so no later test inherits this clock or push
    // platform.
    RoadTest::TearDown();
    host::setPushPlatform(nullptr);
    platform::setClock(nullptr);
  }

  // Runs `work` on a background timer `after` from now, and waits until the clock, moved by
  // `after`, has fired it: by then every timer due earlier has fired too, and no later one.
  void advanceAndSettle(platform::Duration after) {
    std::atomic<bool> fired{false};
    // fired is atomic because a background queue thread sets it while this thread polls it.
    platform::DispatchQueue::globalBackground()->asyncAfter(after, [&fired] { fired = true; });
    clock->advance(after);
    ASSERT_TRUE(testing::waitUntil([&] { return fired.load(); }));
  }

  // False when there is no task, and also when waitUntil gives up before completion, so
  // ASSERT_TRUE(settled(...)) fails instead of hanging.
  static bool settled(const std::optional<platform::Task<void>>& task) {
    return task && testing::waitUntil([&] { return task->isCompleted(); });
  }

  // Plays the host handing the library the token bytes the push service returned.
  void deliverToken() { Pulsegram::shared()->didRegisterForRemoteNotificationsWithDeviceToken(kToken); }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<testing::FakePushPlatform> push = std::make_shared<testing::FakePushPlatform>();
};

TEST_F(NotificationTest, RegistrationTimesOutAfter45SecondsAndALateTokenIsIgnored) {
  Pulsegram::shared()->configure("app");
  // configure alone asks the push platform to register, once.
  ASSERT_EQ(push->registrations(), 1);
  auto& notification = PushRegistration::shared();
  const auto attempt = notification.registrationTask();
  ASSERT_TRUE(attempt);

  // After 44 s every earlier timer has fired and the attempt is still open, so the timeout is not
  // yet due.
  advanceAndSettle(44s);
  EXPECT_FALSE(attempt->isCompleted());
  // One more second reaches 45 s; settled below waits for the attempt itself to complete.
  clock->advance(1s);
  ASSERT_TRUE(settled(attempt));
  const auto error = attempt->error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "Brindle SDK Domain");
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->userInfoValue(platform::kLocalizedFailureReasonKey),
            "Registering remote notifications timed out.");

  // The timed-out attempt no longer takes the token, so none is stored.
  deliverToken();
  EXPECT_FALSE(notification.deviceToken());
  // The next activation starts a new attempt, which takes the token and sends it.
  host::applicationDidBecomeActive();
  EXPECT_EQ(push->registrations(), 2);
  deliverToken();
  ASSERT_TRUE(collector.waitForRequests(kTokenEndpoint, 1, 20s));
  EXPECT_EQ(collector.deviceTokens(), (std::vector<std::string>{kTokenHex}));
  EXPECT_EQ(notification.deviceToken(), (DeviceToken{{kToken.begin(), kToken.end()}}));
}

// After a failure one activation starts one attempt; activations while it waits start none; a
// success ends the retries.
TEST_F(NotificationTest, AFailedRegistrationIsTriedOncePerActivationUntilItSucceeds) {
  testing::CapturedRemoteLog remoteLog;
  Pulsegram::shared()->configure("app", UserId{"user-7"});
  Pulsegram::shared()->didFailToRegisterForRemoteNotificationsWithError(
      PlatformError{"PushServiceDomain", 3000, "no valid aps-environment"});
  // The platform's failure completes the attempt with that same domain and code, not a library
  // error.
  ASSERT_TRUE(settled(PushRegistration::shared().registrationTask()));
  EXPECT_EQ(PushRegistration::shared().registrationTask()->error()->domain, "PushServiceDomain");
  EXPECT_EQ(PushRegistration::shared().registrationTask()->error()->code, 3000);
  // The remote log names the configured user and the platform's error domain.
  EXPECT_TRUE(remoteLog.contains("Failed to register for remote notifications for user ID user-7"));
  EXPECT_TRUE(remoteLog.contains("PushServiceDomain"));

  host::applicationDidBecomeActive();
  // One activation after the failure starts exactly one new attempt.
  EXPECT_EQ(push->registrations(), 2);
  host::applicationDidBecomeActive();
  EXPECT_EQ(push->registrations(), 2) << "an attempt was waiting";

  // The token ends the second attempt with success and is sent once.
  deliverToken();
  ASSERT_TRUE(collector.waitForRequests(kTokenEndpoint, 1, 20s));
  host::applicationDidBecomeActive();
  // Even 45 s on, past where a timeout would fire, activations start no third registration: a
  // success stops the retries.
  advanceAndSettle(45s);
  host::applicationDidBecomeActive();
  EXPECT_EQ(push->registrations(), 2);
}

// The token goes at once when the service answers during configuration, then with each user.
TEST_F(NotificationTest, TheTokenIsSentAndSentAgainForEveryNewUser) {
  // The fake answers register with the token, so the token arrives inside configure itself.
  push->setOnRegister([this] { deliverToken(); });
  Pulsegram::shared()->configure("app", UserId{"first"});
  ASSERT_TRUE(collector.waitForRequests(kTokenEndpoint, 1, 20s));
  // waitForRequests counts cumulatively: 1 after configure, 2 after setUserId, 3 after
  // resetUserId.
  Pulsegram::shared()->setUserId("second");
  ASSERT_TRUE(collector.waitForRequests(kTokenEndpoint, 2, 20s));
  Pulsegram::shared()->resetUserId();
  ASSERT_TRUE(collector.waitForRequests(kTokenEndpoint, 3, 20s));

  std::vector<std::string> users;
  for (const auto& body : testing::bodiesOf(collector, kTokenEndpoint)) {
    EXPECT_EQ(body.value("deviceToken", ""), kTokenHex);
    EXPECT_EQ(body.value("appInDistribution", false), true);
    users.push_back(body.value("userId", ""));
  }
  ASSERT_EQ(users.size(), 3u);
  // Three distinct userId values, so the reset produced a user different from both named ones.
  EXPECT_EQ(std::set<std::string>(users.begin(), users.end()).size(), 3u) << "one body per user";
  // The token is sent again per user without registering with the push service again.
  EXPECT_EQ(push->registrations(), 1);
}

TEST_F(NotificationTest, SendingWithoutATokenOrWithoutAUserFailsWithTheBridgedError) {
  // Not configured: no user; then configured: no token yet.
  for (bool configure : {false, true}) {
    // First pass unconfigured, second configured but with no token delivered.
    if (configure) Pulsegram::shared()->configure("app");
    const auto sent = PushRegistration::shared().sendDeviceTokenToServer();
    ASSERT_TRUE(sent.isFaulted()) << configure;
    EXPECT_EQ(sent.error()->domain, "Pulsegram.NotificationError");
    // Both causes give the same code 4 and an empty failure reason.
    EXPECT_EQ(sent.error()->code, 4);
    EXPECT_EQ(sent.error()->userInfoValue(platform::kLocalizedFailureReasonKey), "");
  }
  // After flushing, neither failed send has reached the token endpoint.
  ASSERT_TRUE(flush(20s));
  EXPECT_TRUE(collector.requests(kTokenEndpoint).empty());
}

// The permission check: at most once in 30 days, the date kept before asking.
struct WindowRow {
  // name becomes the generated test's name. stored is written as is; storedAge writes now minus
  // the age.
  const char* name;
  std::optional<platform::DefaultsValue> stored;  // relative dates are filled in by the test
  std::optional<platform::Duration> storedAge;    // the stored date's age (negative: ahead)
  // asks: whether the settings are read and the key is rewritten.
  bool asks;
};

class PermissionWindowTest : public NotificationTest, public ::testing::WithParamInterface<WindowRow> {};

TEST_P(PermissionWindowTest, ReadsTheSettingsOnlyOutsideTheWindow) {
  const auto& row = GetParam();
  auto& defaults = platform::UserDefaults::standard();
  const auto key = PushRegistration::authorizationRequestTimeKey;
  // Relative dates come from the manual clock's now, so the age is exact; a negative age puts the
  // date in the future.
  if (row.storedAge) defaults.set(platform::now() - *row.storedAge, key);
  if (row.stored) defaults.set(*row.stored, key);
  // Snapshot kept to prove that a skipped check leaves the stored value untouched.
  const auto before = defaults.value(key);

  Pulsegram::shared()->requestUserNotificationsPermission();
  EXPECT_EQ(push->settingsReads(), row.asks ? 1 : 0);
  if (row.asks) {
    // Asking records the current clock time under the key, which restarts the window.
    EXPECT_EQ(defaults.date(key), platform::now());
  } else {
    EXPECT_EQ(defaults.value(key), before);
  }
}

constexpr auto kDay = std::chrono::hours(24);

// The rows show a window on both sides of now: 29 days or exactly 30 days past, or 29 days ahead,
// skip the check; 31 days past or ahead read the settings again. A string or a number under the
// key counts as no date and asks.
INSTANTIATE_TEST_SUITE_P(
    Rows, PermissionWindowTest,
    ::testing::Values(WindowRow{"Never", std::nullopt, std::nullopt, true},
                      WindowRow{"TwentyNineDaysAgo", std::nullopt, 29 * kDay, false},
                      WindowRow{"ExactlyThirtyDaysAgo", std::nullopt, 30 * kDay, false},
                      WindowRow{"ThirtyOneDaysAgo", std::nullopt, 31 * kDay, true},
                      WindowRow{"TwentyNineDaysAhead", std::nullopt, -29 * kDay, false},
                      WindowRow{"ThirtyOneDaysAhead", std::nullopt, -31 * kDay, true},
                      WindowRow{"NotADate", platform::DefaultsValue("2026-01-01T00:00:00Z"), std::nullopt,
                                true},
                      WindowRow{"ANumber", platform::DefaultsValue(1'700'000'000.0), std::nullopt, true}),
    [](const auto& row) { return std::string(row.param.name); });

// What the settings say decides whether the user is asked; a refusal prints one line.
TEST_F(NotificationTest, AsksOnlyWhenAlertsAreNotAllowedAndPrintsARefusal) {
  // status and alerts are what the fake settings report; granted and error are the fake's answer
  // to the prompt; asks says whether a prompt is expected; line is the one printed line, if any.
  struct Row {
    host::AuthorizationStatus status;
    host::NotificationSetting alerts;
    bool granted;
    std::optional<PlatformError> error;
    bool asks;
    std::optional<std::string> line;
  };
  using Status = host::AuthorizationStatus;
  using Setting = host::NotificationSetting;
  // Only authorized with alerts enabled skips the prompt. A denial with an error prints its
  // domain, code and reason; a refusal without an error prints "no reason given".
  const std::vector<Row> rows{
      {Status::authorized, Setting::enabled, true, std::nullopt, false, std::nullopt},
      {Status::authorized, Setting::disabled, true, std::nullopt, true, std::nullopt},
      {Status::notDetermined, Setting::notSupported, true, std::nullopt, true, std::nullopt},
      {Status::denied, Setting::disabled, false,
       PlatformError{"UNErrorDomain", 1, "Notifications are not allowed"}, true,
       "Request For Notification Authorization Error : Error Domain=UNErrorDomain Code=1 \"Notifications "
       "are not allowed\""},
      {Status::provisional, Setting::enabled, false, std::nullopt, true,
       "Request For Notification Authorization Error : no reason given"},
  };
  auto& defaults = platform::UserDefaults::standard();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // Earlier lines are skipped so each row is checked against its own output only.
    const auto printedBefore = printed.lines().size();
    // Cleared on every row so the 30-day window never suppresses the settings read.
    defaults.removeObject(PushRegistration::authorizationRequestTimeKey);
    push->setSettings({row.status, row.alerts});
    push->setAuthorizationAnswer(row.granted, row.error);
    // Counted first because the fake accumulates requests over all rows.
    const auto asked = push->authorizationRequests().size();

    Pulsegram::shared()->requestUserNotificationsPermission();
    // The request is made on the main queue: once it has run, so has the answer.
    platform::DispatchQueue::main()->sync([] {});
    const auto requests = push->authorizationRequests();
    ASSERT_EQ(requests.size(), asked + (row.asks ? 1 : 0)) << i;
    if (row.asks) {
      // Every prompt asks for badge, sound and alert together.
      EXPECT_TRUE(requests.back().badge && requests.back().sound && requests.back().alert) << i;
    }
    std::vector<std::string> expected;
    if (row.line) expected.push_back(*row.line);
    const auto lines = printed.lines();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(printedBefore), lines.end()),
        expected)
        << i;
  }
}

}  // namespace
}  // namespace pulsegram
