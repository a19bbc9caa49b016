/*
 * Checks how incoming push payloads are read and handled. RemoteNotification::read takes a text
 * alert from a dictionary under aps and a text notificationId at the top level.
 * handleRemoteNotification acknowledges each text id through the collector and, when asked, shows
 * a banner through the headless presenter. Further tests cover a presenter that throws and
 * notifications that arrive before configure.
 */
#include "notifications/RemoteNotification.h"

#include <pulsegram/Screens.h>

#include <stdexcept>

#include "interface/RoadFixture.h"
#include "platform/HeadlessScreens.h"
#include "platform/Screens.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using testing::json;

// One read case: userInfo is the payload; alert and notificationId are what read must return,
// nullopt when the key is absent or not text.
struct ReadRow {
  const char* name;
  Parameters userInfo;
  std::optional<std::string> alert;
  std::optional<std::string> notificationId;
};

class ReadTest : public ::testing::TestWithParam<ReadRow> {};

TEST_P(ReadTest, TakesOnlyATextAlertAndATextNotificationId) {
  const auto& row = GetParam();
  const auto read = RemoteNotification::read(row.userInfo);
  EXPECT_EQ(read.alert, row.alert);
  EXPECT_EQ(read.notificationId, row.notificationId);
}

// Rows fix the rules: the alert must be a string in a dictionary aps, and the id a top-level
// string. A number, a null or an id inside aps gives none; an empty string id still counts; the
// first of repeated keys wins. Ill-formed UTF-8 is repaired with U+FFFD's bytes EF BF BD rather
// than dropped.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadTest,
    ::testing::Values(
        ReadRow{"TextAlertAndId",
                {{"aps", Parameters{{"alert", "Shipped"}}}, {"notificationId", "n-1"}},
                "Shipped",
                "n-1"},
        ReadRow{"DictionaryAlert",
                {{"aps", Parameters{{"alert", Parameters{{"title", "T"}, {"body", "B"}}}}},
                 {"notificationId", "n-2"}},
                std::nullopt,
                "n-2"},
        ReadRow{
            "NumberId", {{"aps", Parameters{{"alert", "Hi"}}}, {"notificationId", 42}}, "Hi", std::nullopt},
        ReadRow{"NullId", {{"notificationId", nullptr}}, std::nullopt, std::nullopt},
        ReadRow{"IdInsideAps", {{"aps", Parameters{{"notificationId", "n-3"}}}}, std::nullopt, std::nullopt},
        ReadRow{"ApsNotADictionary", {{"aps", "alert"}, {"notificationId", ""}}, std::nullopt, ""},
        ReadRow{
            "FirstOfRepeatedKeys",
            {{"notificationId", "first"}, {"notificationId", "second"}, {"aps", Parameters{{"alert", "a"}}}},
            "a",
            "first"},
        ReadRow{"IllFormedTextRepaired",
                {{"aps", Parameters{{"alert", std::string("caf\xC3")}}},
                 {"notificationId", std::string("n\xFF")}},
                "caf\xEF\xBF\xBD",
                "n\xEF\xBF\xBD"},
        ReadRow{"Empty", {}, std::nullopt, std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// Incoming notifications over loopback, with the headless banner presenter.
using IncomingNotificationTest = testing::RoadTest;

TEST_F(IncomingNotificationTest, BannersOnlyForTextAlertsWhenAskedAndAcknowledgesEitherWay) {
  Pulsegram::shared()->configure("app");
  auto pulsegram = Pulsegram::shared();
  // Without the flag: acknowledged, no banner.
  pulsegram->handleRemoteNotification(
      {{"aps", Parameters{{"alert", "Quiet"}}}, {"notificationId", "n-quiet"}});
  // With it: a banner for the text alert, 5 seconds, a window of its own at status-bar level.
  pulsegram->handleRemoteNotification(
      {{"aps", Parameters{{"alert", "Your order has shipped"}}}, {"notificationId", "n-shown"}}, true);
  // A dictionary alert shows nothing but is acknowledged; a number id is not.
  pulsegram->handleRemoteNotification(
      {{"aps", Parameters{{"alert", Parameters{{"title", "T"}, {"body", "B"}}}}},
       {"notificationId", "n-dict"}},
      true);
  // A number id still gets a banner for its text alert, but no acknowledgement, since it has no
  // text id.
  pulsegram->handleRemoteNotification({{"aps", Parameters{{"alert", "Numbered"}}}, {"notificationId", 7}},
                                      true);

  ASSERT_TRUE(flush(20s));
  auto ids = collector.acknowledgedNotificationIds();
  // Sorted so the check doesn't depend on the order acknowledgements reach the collector.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"n-dict", "n-quiet", "n-shown"}));

  const auto banners = platform::shownBanners();
  // Two banners: the quiet one was not asked for, and the dictionary alert has no text.
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[0].text, "Your order has shipped");
  EXPECT_EQ(banners[1].text, "Numbered");
  for (const auto& banner : banners) {
    EXPECT_EQ(banner.configuration.presentationContext,
              host::BannerConfiguration::PresentationContext::window);
    EXPECT_EQ(banner.configuration.windowLevel, host::WindowLevel::statusBar);
    EXPECT_EQ(banner.configuration.duration, std::chrono::milliseconds(5000));
  }
  // The headless presenter prints one line per banner shown.
  EXPECT_EQ(countLines(printed, "Banner (5 s, own window at status-bar level): Your order has shipped"), 1u);
}

// The host's presenter failing costs the banner, never the acknowledgement or the host.
TEST_F(IncomingNotificationTest, AThrowingPresenterStillLetsTheAcknowledgementGo) {
  // A presenter whose show always throws.
  struct Throwing final : host::BannerPresenter {
    void show(const host::BannerConfiguration&, std::shared_ptr<host::View>) override {
      throw std::runtime_error("no display");
    }
  };
  testing::CapturedRemoteLog remoteLog;
  host::setBannerPresenter(std::make_shared<Throwing>());
  Pulsegram::shared()->configure("app");
  Pulsegram::shared()->handleRemoteNotification(
      {{"aps", Parameters{{"alert", "Hi"}}}, {"notificationId", "n-1"}}, true);
  // Unset right after use so it is not left installed for later tests.
  host::setBannerPresenter(nullptr);
  ASSERT_TRUE(flush(20s));
  EXPECT_EQ(collector.acknowledgedNotificationIds(), std::vector<std::string>{"n-1"});
  // The exception's message is forwarded to the remote log instead of escaping to the host.
  EXPECT_TRUE(remoteLog.contains("no display"));
}

// Notifications may arrive before the host configures the library: they are acknowledged all the same.
TEST_F(IncomingNotificationTest, WorksBeforeConfiguration) {
  Pulsegram::shared()->handleRemoteNotification(
      {{"aps", Parameters{{"alert", "Early"}}}, {"notificationId", "n-early"}}, true);
  ASSERT_TRUE(flush(20s));
  EXPECT_EQ(collector.acknowledgedNotificationIds(), std::vector<std::string>{"n-early"});
  // Before configure the banner still shows and the id is still acknowledged.
  EXPECT_EQ(platform::shownBanners().size(), 1u);
}

}  // namespace
}  // namespace pulsegram
