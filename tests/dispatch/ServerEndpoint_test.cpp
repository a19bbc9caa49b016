/*
 * Tests ServerEndpoint and the process-wide base URL table it builds URLs from. Each case has a
 * fixed ordinal, an exact raw name and a path. url() joins the path to the base URL chosen by the
 * prefix of the configured organization id. setBaseURLs validates the whole table and changes
 * nothing if any entry fails. resetBaseURLs restores defaultBaseURLs(). TearDown clears the
 * organization id and the table because both are shared between tests.
 */
#include "dispatch/ServerEndpoint.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "collector/Collector.h"
#include "platform/HttpClient.h"
#include "support/ReportingIdentity.h"

namespace pulsegram {
namespace {

class ServerEndpointTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ReportingIdentity::shared().setConfiguredIds(std::nullopt, std::nullopt);
    resetBaseURLs();
  }

  // Only the organization id affects routing here, so the other configured id is always cleared.
  static void useOrganizationId(std::optional<std::string> organizationId) {
    ReportingIdentity::shared().setConfiguredIds(std::move(organizationId), std::nullopt);
  }
};

TEST_F(ServerEndpointTest, CasesKeepTheirOrderRawValuesAndPaths) {
  struct Row {
    ServerEndpoint::Case value;
    const char* rawValue;
    const char* path;
  };
  // Rows follow declaration order, so each row's index must equal value() and its position in
  // allCases(). Every case has a nil intValue and fromIntValue rejects every ordinal, so cases are
  // looked up by their string name only.
  const Row rows[] = {
      {ServerEndpoint::logDeviceAttributes, "logDeviceAttributes", "analytics/logdeviceattributes"},
      {ServerEndpoint::logUserAttributes, "logUserAttributes", "analytics/loguserattributes"},
      {ServerEndpoint::logEvents, "logEvents", "analytics/logevents"},
      {ServerEndpoint::authenticateUser, "authenticateUser", "analytics/authenticateuser"},
      {ServerEndpoint::authenticateClient, "authenticateClient", "analytics/authenticateclient"},
      {ServerEndpoint::newDeviceToken, "newDeviceToken", "analytics/newdevicetoken"},
      {ServerEndpoint::acknowledgePushNotification, "acknowledgePushNotification",
       "analytics/acknowledgepushnotification"},
      {ServerEndpoint::fetchActiveinAppPopUp, "fetchActiveinAppPopUp", "richpush/fetchActiveInAppPopUp"},
      {ServerEndpoint::fetchTriggerWatchEventsList, "fetchTriggerWatchEventsList",
       "analytics/fetch-trigger-watch-events-list"},
      {ServerEndpoint::fetchActionsForTriggerEvent, "fetchActionsForTriggerEvent",
       "analytics/fetch-actions-for-trigger-event"},
      {ServerEndpoint::fetchPendingActions, "fetchPendingActions", "analytics/fetch-pending-actions"},
  };
  ASSERT_EQ(ServerEndpoint::allCases().size(), std::size(rows));
  // The set needs ServerEndpoint to be hashable. Its final size proves that no two cases compare
  // equal.
  std::unordered_set<ServerEndpoint> distinct;
  for (std::size_t ordinal = 0; ordinal < std::size(rows); ++ordinal) {
    const Row& row = rows[ordinal];
    ServerEndpoint service = row.value;
    SCOPED_TRACE(row.rawValue);
    EXPECT_EQ(static_cast<std::size_t>(service.value()), ordinal);
    EXPECT_EQ(ServerEndpoint::allCases()[ordinal], service);
    EXPECT_EQ(service.rawValue(), row.rawValue);
    EXPECT_EQ(service.stringValue(), row.rawValue);
    EXPECT_EQ(service.intValue(), std::nullopt);
    EXPECT_EQ(service.path(), row.path);
    EXPECT_EQ(service.description(),
              std::string("CodingKeys(stringValue: \"") + row.rawValue + "\", intValue: nil)");
    EXPECT_EQ(ServerEndpoint::fromRawValue(row.rawValue), service);
    EXPECT_EQ(ServerEndpoint::fromStringValue(row.rawValue), service);
    EXPECT_EQ(ServerEndpoint::fromIntValue(static_cast<int>(ordinal)), std::nullopt);
    distinct.insert(service);
  }
  EXPECT_EQ(distinct.size(), std::size(rows));
}

// Matching is exact. Case changes, a trailing space, a path or a path segment all give nothing.
// Note that the popup's raw name has a lowercase i, while its path segment has InApp.
TEST_F(ServerEndpointTest, RawValuesMatchExactly) {
  for (const char* text : {"logevents", "LogEvents", "logEvents ", "", "fetchActiveInAppPopUp",
                           "analytics/logevents", "fetch-pending-actions"}) {
    EXPECT_EQ(ServerEndpoint::fromRawValue(text), std::nullopt) << text;
  }
}

// Before any setBaseURLs call, baseURLs() is the default table and passes validation. All four
// entries must differ, so that routing by prefix can be observed.
TEST_F(ServerEndpointTest, DefaultBaseURLsAreHttpsWithTheirVersionPaths) {
  BaseURLs urls = defaultBaseURLs();
  EXPECT_EQ(baseURLs(), urls);
  EXPECT_TRUE(validateBaseURLs(urls).ok());
  struct Row {
    const std::string& url;
    const char* versionPath;
  };
  for (auto [url, versionPath] : {Row{urls.production, "/sdk/v4/"}, Row{urls.alternateProduction, "/sdk/v4/"},
                                  Row{urls.development, "/sdk/v4/"}, Row{urls.staging, "/sdk/v3/"}}) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with(versionPath)) << url;
  }
  std::unordered_set<std::string> distinct{urls.production, urls.alternateProduction, urls.development,
                                           urls.staging};
  EXPECT_EQ(distinct.size(), 4u);
}

TEST_F(ServerEndpointTest, OrganizationIdPrefixChoosesTheEnvironment) {
  const BaseURLs urls = defaultBaseURLs();
  struct Row {
    std::optional<std::string> organizationId;
    const std::string& base;
  };
  // Prefix matching is case-sensitive and needs the trailing hyphen. "dev-" alone routes to
  // development. "dev", "Dev-acme", "STAGE-acme" and "acme-dev-" fall back to production, as do no
  // id and the empty string.
  const Row rows[] = {
      {std::nullopt, urls.production},
      {"dev-acme", urls.development},
      {"dev-", urls.development},
      {"stage-acme", urls.staging},
      {"tessaline-acme", urls.alternateProduction},
      {"Dev-acme", urls.production},
      {"STAGE-acme", urls.production},
      {"dev", urls.production},
      {"acme-dev-", urls.production},
      {"", urls.production},
      {"production", urls.production},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.organizationId.value_or("(none)"));
    useOrganizationId(row.organizationId);
    EXPECT_EQ(ServerEndpoint::getAPIBaseURL(), row.base);
    EXPECT_EQ(ServerEndpoint(ServerEndpoint::logEvents).url(), row.base + "analytics/logevents");
  }
  // Literal URLs pin the default staging host with its v3 path and the default development host
  // with v4.
  useOrganizationId("stage-acme");
  EXPECT_EQ(ServerEndpoint(ServerEndpoint::logEvents).url(),
            "https://api.stage.pulsegram.io/sdk/v3/analytics/logevents");
  useOrganizationId("dev-acme");
  EXPECT_EQ(ServerEndpoint(ServerEndpoint::logEvents).url(),
            "https://api.dev.pulsegram.io/sdk/v4/analytics/logevents");
}

// This is the one path with mixed case, and url() must not lowercase it.
TEST_F(ServerEndpointTest, PopUpURLKeepsItsMixedCasePath) {
  std::string url = ServerEndpoint(ServerEndpoint::fetchActiveinAppPopUp).url();
  EXPECT_TRUE(url.ends_with("/richpush/fetchActiveInAppPopUp")) << url;
}

TEST_F(ServerEndpointTest, TheBaseURLTableCanBeReplacedAndReset) {
  BaseURLs local{"http://127.0.0.1:8080/sdk/v4/", "http://localhost:8080/alt/sdk/v4/",
                 "http://[::1]:8080/dev/sdk/v4/", "https://collector.example.org/sdk/v3/"};
  ASSERT_TRUE(setBaseURLs(local));
  EXPECT_EQ(baseURLs(), local);

  useOrganizationId(std::nullopt);
  EXPECT_EQ(ServerEndpoint(ServerEndpoint::newDeviceToken).url(),
            "http://127.0.0.1:8080/sdk/v4/analytics/newdevicetoken");
  useOrganizationId("tessaline-x");
  EXPECT_EQ(ServerEndpoint(ServerEndpoint::logEvents).url(),
            "http://localhost:8080/alt/sdk/v4/analytics/logevents");
  useOrganizationId("dev-x");
  EXPECT_EQ(ServerEndpoint(ServerEndpoint::logEvents).url(),
            "http://[::1]:8080/dev/sdk/v4/analytics/logevents");
  useOrganizationId("stage-x");
  EXPECT_EQ(ServerEndpoint(ServerEndpoint::logEvents).url(),
            "https://collector.example.org/sdk/v3/analytics/logevents");

  resetBaseURLs();
  EXPECT_EQ(baseURLs(), defaultBaseURLs());
}

TEST_F(ServerEndpointTest, RefusesBaseURLsThatAreUnsafeOrMalformed) {
  const BaseURLs good = defaultBaseURLs();
  struct Row {
    const char* url;
    const char* domain;
  };
  // The HTTP client's domain refuses plain http to a non-loopback host (including a name that only
  // begins with localhost), a non-http scheme, and a URL with no scheme. The base URL domain
  // refuses an https URL without the trailing slash, and an empty one.
  const Row rows[] = {
      {"http://api.example.com/sdk/v4/", platform::kHttpClientErrorDomain},
      {"http://192.168.1.10:8080/sdk/v4/", platform::kHttpClientErrorDomain},
      {"http://localhost.example.com/sdk/v4/", platform::kHttpClientErrorDomain},
      {"ftp://127.0.0.1/sdk/v4/", platform::kHttpClientErrorDomain},
      {"api.example.com/sdk/v4/", platform::kHttpClientErrorDomain},
      {"https://api.example.com/sdk/v4", kBaseURLErrorDomain},
      {"", kBaseURLErrorDomain},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    // Each bad URL is tried in all four slots because every slot is validated. The error carries
    // the bad URL under the failing-URL key, and the table must stay unchanged.
    for (std::string BaseURLs::*field : {&BaseURLs::production, &BaseURLs::alternateProduction,
                                         &BaseURLs::development, &BaseURLs::staging}) {
      BaseURLs urls = good;
      urls.*field = row.url;
      auto validated = validateBaseURLs(urls);
      ASSERT_FALSE(validated.ok());
      EXPECT_EQ(validated.error().domain, row.domain);
      EXPECT_EQ(validated.error().userInfoValue(platform::kFailingURLStringKey), row.url);
      EXPECT_FALSE(setBaseURLs(urls));
      EXPECT_EQ(baseURLs(), good);
    }
  }
}

// The collector routes by the same table: every endpoint's URL, as the library makes it, reaches
// the collector's endpoint of the same name.
TEST_F(ServerEndpointTest, TheCollectorRecognisesEveryURLTheLibraryMakes) {
  // A real collector receives a post to every endpoint's URL, one after another. The endpoint
  // names it routes, in arrival order, must equal the raw names that were sent, so any path the
  // collector does not recognise shows up as a mismatch.
  collector::Collector collector;
  ASSERT_TRUE(collector.start());
  const auto base = collector.baseUrl();
  ASSERT_TRUE(setBaseURLs({base, base, base, base}));
  std::vector<std::string> sent;
  for (ServerEndpoint service : ServerEndpoint::allCases()) {
    auto answer = platform::HttpClient::shared().post(service.url(), "{}", {});
    ASSERT_TRUE(answer.waitFor(std::chrono::seconds(20))) << service.rawValue();
    sent.emplace_back(service.rawValue());
  }
  std::vector<std::string> routed;
  for (const auto& request : collector.requests()) routed.push_back(request.endpoint);
  EXPECT_EQ(routed, sent);
}

}  // namespace
}  // namespace pulsegram
