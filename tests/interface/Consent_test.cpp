// The user's consent: nothing leaves the process until it is granted, what was kept meanwhile is
// sent once when it is, a denial deletes what was kept from the files themselves, and an erase
// leaves nothing of the library's behind. Runs across processes where a choice must outlive one.

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "interface/RoadFixture.h"
#include "support/FakePushPlatform.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using testing::json;

constexpr const char* kRoundVariable = "PULSEGRAM_CONSENT_ROUND";
constexpr const char* kTransitionVariable = "PULSEGRAM_CONSENT_TRANSITION";
constexpr const char* kProgressVariable = "PULSEGRAM_CONSENT_PROGRESS";
// A text no file of the library holds unless an event that carries it was kept.
constexpr const char* kMarker = "consent-marker-7f3a9c";

// The files under `directory` whose bytes contain `text` (the SQLite file, its WAL, journal
// segments, damaged copies: whatever is there).
std::vector<std::filesystem::path> filesContaining(const std::filesystem::path& directory,
                                                   const std::string& text) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    if (testing::readText(it->path()).find(text) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// Progress a child shares with its parent through a mapped file: events whose `log` returned,
// and whether the transition returned.
struct Progress {
  std::atomic<long> logged{0};
  std::atomic<int> transitioned{0};
};

using SharedProgress = testing::SharedValue<Progress>;

// ---------------------------------------------------------------------------------------------
// Children

// A run that must ask first: logs 50 numbered events while pending and exits without a choice.
TEST(ConsentChild, LogWhilePendingThenExit) {
  PULSEGRAM_CHILD_ONLY();
  ASSERT_TRUE(testing::setUpChild(*childDataDirectory, *childBaseURL));
  host::setConsentRequired(true);
  Pulsegram::shared()->configure("app-1");
  ASSERT_EQ(host::consent(), host::Consent::pending);
  for (int i = 0; i < 50; ++i) Pulsegram::shared()->log("kept", {{"i", i}, {"secret", std::string(kMarker)}});
  ASSERT_FALSE(flush(5s));
}

// Logs while pending, makes the choice the parent names, and goes on logging until killed.
TEST(ConsentChild, TransitionUntilKilled) {
  PULSEGRAM_CHILD_ONLY();
  auto progressFile = testing::environmentValue(kProgressVariable);
  auto round = testing::environmentValue(kRoundVariable);
  auto transition = testing::environmentValue(kTransitionVariable);
  ASSERT_TRUE(progressFile && round && transition);
  ASSERT_TRUE(testing::setUpChild(*childDataDirectory, *childBaseURL));
  SharedProgress progress(*progressFile);
  ASSERT_TRUE(progress.valid());
  host::setConsentRequired(true);
  Pulsegram::shared()->configure("app-1");
  const int r = std::stoi(*round);
  long i = 0;
  for (; i < 200; ++i) {
    Pulsegram::shared()->log("soak", {{"round", r}, {"i", i}, {"secret", std::string(kMarker)}});
    progress->logged.store(i + 1);
  }
  const bool granting = *transition == "grant";
  if (granting ? host::grantConsent() : host::denyConsent()) progress->transitioned.store(1);
  for (;; ++i) {
    Pulsegram::shared()->log("soak", {{"round", r}, {"i", i}, {"secret", std::string(kMarker)}});
    progress->logged.store(i + 1);
  }
}

// The next run of a soak round: takes what the last one left, granting when no choice was made.
TEST(ConsentChild, NextRunOfARound) {
  PULSEGRAM_CHILD_ONLY();
  ASSERT_TRUE(testing::setUpChild(*childDataDirectory, *childBaseURL));
  host::setConsentRequired(true);
  Pulsegram::shared()->configure("app-1");
  if (host::consent() == host::Consent::pending) {
    ASSERT_TRUE(host::grantConsent());
  }
  if (host::consent() == host::Consent::granted) {
    ASSERT_TRUE(flush(30s));
  }
}

// Configures, logs and flushes: a run after an erase.
TEST(ConsentChild, ConfigureAfterErase) {
  PULSEGRAM_CHILD_ONLY();
  ASSERT_TRUE(testing::setUpChild(*childDataDirectory, *childBaseURL));
  Pulsegram::shared()->configure("app-1");
  Pulsegram::shared()->log("after-erase");
  ASSERT_TRUE(flush(20s));
}

// ---------------------------------------------------------------------------------------------

class ConsentTest : public testing::RoadTest {
 protected:
  std::size_t requestsCarrying(const std::string& text) {
    std::size_t count = 0;
    for (const auto& request : collector.requests()) count += request.body.find(text) != std::string::npos;
    return count;
  }
};

TEST_F(ConsentTest, StartsGrantedUnlessTheHostRequiresConsent) {
  EXPECT_EQ(host::consent(), host::Consent::granted);
  host::setConsentRequired(true);
  EXPECT_EQ(host::consent(), host::Consent::pending);
  // A choice once made outlives the option.
  ASSERT_TRUE(host::denyConsent());
  host::setConsentRequired(false);
  EXPECT_EQ(host::consent(), host::Consent::denied);
  EXPECT_EQ(testing::readText(dataDirectory() / "Consent"), "denied\n");
  ASSERT_TRUE(host::grantConsent());
  EXPECT_EQ(testing::readText(dataDirectory() / "Consent"), "granted\n");
}

TEST_F(ConsentTest, WithoutAChoiceNothingConnectsAndAGrantSendsEverythingKeptOnceInOrder) {
  // An earlier run logged while pending and ended.
  auto child = testing::runChild("ConsentChild.LogWhilePendingThenExit", childVariables(), 60s);
  ASSERT_TRUE(child.exitedInTime);
  ASSERT_EQ(child.exitStatus, 0);

  // This run: still pending, more events, and nothing connects at all. Registering with the push
  // service is local and happens; only the token waits.
  auto push = std::make_shared<testing::FakePushPlatform>();
  auto registered = std::make_shared<std::atomic<bool>>(false);
  push->setOnRegister([registered] {
    registered->store(true);
    const std::uint8_t token[] = {0xde, 0xad, 0xbe, 0xef};
    Pulsegram::shared()->didRegisterForRemoteNotificationsWithDeviceToken(token);
  });
  host::setPushPlatform(push);
  host::setConsentRequired(true);
  Pulsegram::shared()->configure("app-1");
  EXPECT_TRUE(testing::waitUntil([&] { return registered->load(); }, 10s));
  Pulsegram::shared()->set(Value("kept@example.com"), UserAttribute::emailId);
  for (int i = 50; i < 100; ++i) Pulsegram::shared()->log("kept", {{"i", i}});
  EXPECT_FALSE(flush(5s));
  EXPECT_EQ(testing::countLines(printed, "Consent is pending: nothing is sent until it is granted."), 1u);
  EXPECT_EQ(collector.connectionCount(), 0u);
  EXPECT_EQ(collector.requestCount(), 0u);

  ASSERT_TRUE(host::grantConsent());
  ASSERT_TRUE(flush(30s));
  // Once each, and in the order they were logged (requests travel side by side, so the order is
  // the events' own times, not the order of arrival).
  std::map<int, std::string> loggedAt;
  for (const auto& event : testing::eventsNamed(collector, "kept")) {
    auto number = testing::parameterOf(event, "i");
    ASSERT_TRUE(number);
    const int i = static_cast<int>((*number)["numberValue"].get<double>());
    EXPECT_TRUE(loggedAt.emplace(i, event.value("loggedAtTime", "")).second)
        << "event " << i << " came twice";
  }
  ASSERT_EQ(loggedAt.size(), 100u);
  for (int i = 1; i < 100; ++i) EXPECT_LE(loggedAt[i - 1], loggedAt[i]) << "event " << i;
  EXPECT_EQ(testing::eventsNamed(collector, "app_install").size(), 1u);
  EXPECT_EQ(collector.requestCount("logUserAttributes"), 1u);
  EXPECT_EQ(collector.deviceTokens(), std::vector<std::string>{"deadbeef"});
  // What the server holds for the user is asked for once consent is there.
  EXPECT_TRUE(collector.waitForRequests("fetchTriggerWatchEventsList", 1, 10s));
  EXPECT_TRUE(collector.waitForRequests("fetchPendingActions", 1, 10s));
}

TEST_F(ConsentTest, ADenialWhilePendingDeletesWhatWasKeptFromTheFilesAndNothingEverConnects) {
  auto child = testing::runChild("ConsentChild.LogWhilePendingThenExit", childVariables(), 60s);
  ASSERT_TRUE(child.exitedInTime);
  ASSERT_EQ(child.exitStatus, 0);
  ASSERT_FALSE(filesContaining(dataDirectory(), kMarker).empty()) << "the earlier run kept nothing to delete";
  // A damaged copy of the store that an earlier run moved aside, with its WAL.
  const auto copy = dataDirectory() / "SQLite" / "Pulsegram-SQLite.sqlite.corrupt-20260101T000000Z";
  std::ofstream(copy) << "damaged " << kMarker;
  std::ofstream(copy.string() + "-wal") << "damaged " << kMarker;

  host::setConsentRequired(true);
  Pulsegram::shared()->configure("app-1");
  for (int i = 0; i < 300; ++i)
    Pulsegram::shared()->log("kept", {{"i", i}, {"secret", std::string(kMarker)}});
  // Some of them stored, some still in the journal: the denial takes both.
  ASSERT_TRUE(host::denyConsent());
  for (const auto& file : filesContaining(dataDirectory(), kMarker)) ADD_FAILURE() << "still in " << file;
  EXPECT_EQ(testing::readText(dataDirectory() / "Consent"), "denied\n");

  // Denied: nothing is kept, each kind of call says so once.
  for (int i = 0; i < 3; ++i) {
    Pulsegram::shared()->log("refused", {{"secret", std::string(kMarker)}});
    Pulsegram::shared()->set(Value(std::string(kMarker)), "note");
  }
  EXPECT_EQ(testing::countLines(printed, "Consent is denied: events are not kept."), 1u);
  EXPECT_EQ(testing::countLines(printed, "Consent is denied: user attributes are not kept."), 1u);
  EXPECT_FALSE(flush(2s));
  EXPECT_EQ(testing::countLines(printed, "Consent is denied: nothing is sent."), 1u);
  EXPECT_TRUE(filesContaining(dataDirectory(), kMarker).empty());

  // A later run of the same installation stays denied and still sends nothing.
  auto later = testing::runChild("ConsentChild.NextRunOfARound", childVariables(), 60s);
  ASSERT_TRUE(later.exitedInTime);
  EXPECT_EQ(later.exitStatus, 0);
  EXPECT_EQ(collector.connectionCount(), 0u);
}

TEST_F(ConsentTest, GrantedThenDeniedThenGrantedSendsOnlyWhatCameOutsideTheDenial) {
  Pulsegram::shared()->configure("app-1");
  Pulsegram::shared()->log("before");
  ASSERT_TRUE(flush(20s));
  // The server stops answering: what follows stays stored, waiting for a retry.
  collector.setDefaultReply(collector::Reply::json({{"status", "FAIL"}}, 503));
  for (int i = 0; i < 20; ++i) Pulsegram::shared()->log("held", {{"secret", std::string(kMarker)}});
  ASSERT_TRUE(collector.waitUntil(
      [](const auto& requests) { return !testing::eventsNamed(requests, "held").empty(); }, 20s));
  ASSERT_TRUE(host::denyConsent());
  const auto heldRequests = requestsCarrying(kMarker);
  EXPECT_TRUE(filesContaining(dataDirectory(), kMarker).empty());

  Pulsegram::shared()->log("during", {{"secret", std::string(kMarker)}});
  collector.resetReplies();
  ASSERT_TRUE(host::grantConsent());
  Pulsegram::shared()->log("after");
  ASSERT_TRUE(flush(20s));
  EXPECT_EQ(testing::eventsNamed(collector, "before").size(), 1u);
  EXPECT_EQ(testing::eventsNamed(collector, "after").size(), 1u);
  EXPECT_TRUE(testing::eventsNamed(collector, "during").empty());
  // Nothing of before the denial came back after it.
  EXPECT_EQ(requestsCarrying(kMarker), heldRequests);
}

TEST_F(ConsentTest, NothingLoggedAfterADenialReturnsIsKeptOrSentWhileOtherThreadsLog) {
  Pulsegram::shared()->configure("app-1");
  std::atomic<bool> denied{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&, t] {
      for (long i = 0; !stop.load(); ++i) {
        // Read before the call starts: an event marked late began after the denial returned.
        const bool late = denied.load();
        Pulsegram::shared()->log("racing", {{"late", late}, {"t", t}, {"i", i}});
      }
    });
  }
  EXPECT_TRUE(testing::waitUntil([&] { return !testing::eventsNamed(collector, "racing").empty(); }, 20s));
  const bool deniedInFull = host::denyConsent();
  denied.store(true);
  // Long enough for every thread to log many more times.
  testing::waitUntil([] { return false; }, 200ms);
  stop.store(true);
  for (auto& logger : loggers) logger.join();
  ASSERT_TRUE(deniedInFull);

  ASSERT_TRUE(host::grantConsent());
  Pulsegram::shared()->log("probe");
  ASSERT_TRUE(flush(30s));
  ASSERT_EQ(testing::eventsNamed(collector, "probe").size(), 1u);
  for (const auto& event : testing::eventsNamed(collector, "racing")) {
    auto late = testing::parameterOf(event, "late");
    ASSERT_TRUE(late);
    EXPECT_FALSE((*late)["booleanValue"].get<bool>()) << "an event logged after the denial was sent";
  }
}

TEST_F(ConsentTest, AKillAroundAGrantOrADenialLeavesOneStateOrTheOther) {
  constexpr int kRounds = 12;
  std::mt19937 random(std::random_device{}());
  struct Round {
    bool grant;
    bool transitioned;
    long logged;
    std::string stored;
  };
  std::vector<Round> rounds;
  for (int r = 0; r < kRounds; ++r) {
    // Each round its own installation, beside this test's data directory.
    const auto directory = dataDirectory() / ("round-" + std::to_string(r));
    std::filesystem::create_directories(directory);
    const auto progressFile = dataDirectory() / ("progress-" + std::to_string(r));
    SharedProgress progress(progressFile);
    ASSERT_TRUE(progress.valid());
    auto variables = childVariables();
    variables[testing::kChildDataDirectoryVariable] = directory.string();
    variables[kProgressVariable] = progressFile.string();
    variables[kRoundVariable] = std::to_string(r);
    const bool grant = r % 2 == 0;
    variables[kTransitionVariable] = grant ? "grant" : "deny";
    {
      auto child = testing::startChild("ConsentChild.TransitionUntilKilled", variables);
      ASSERT_TRUE(child.started());
      ASSERT_TRUE(testing::waitUntil([&] { return progress->logged.load() >= 200 || child.exited(); }, 60s));
      // Killed at a random moment around the transition: before it, inside it or after it.
      testing::waitUntil([] { return false; }, std::chrono::milliseconds(random() % 40));
      child.kill();
    }
    rounds.push_back({grant, progress->transitioned.load() == 1, progress->logged.load(),
                      testing::readText(directory / "Consent")});
    auto next = testing::runChild("ConsentChild.NextRunOfARound", variables, 60s);
    ASSERT_TRUE(next.exitedInTime);
    ASSERT_EQ(next.exitStatus, 0) << "round " << r;
  }

  std::size_t resent = 0;
  auto seen = testing::eventArrivals(collector, "soak", "round", resent);
  for (int r = 0; r < kRounds; ++r) {
    const auto& round = rounds[static_cast<std::size_t>(r)];
    long arrived = 0;
    for (const auto& [key, count] : seen) {
      if (key.first != r) continue;
      ++arrived;
      EXPECT_EQ(count, 1) << "round " << r << " event " << key.second << " came twice";
    }
    const bool denied = round.stored.starts_with("denied") || round.stored.starts_with("withdrawing");
    if (round.transitioned) {
      EXPECT_EQ(denied, !round.grant) << "round " << r << ": the choice made was lost";
    }
    if (denied) {
      EXPECT_EQ(arrived, 0) << "round " << r << ": events of a denied installation arrived";
    } else {
      // Granted (or no choice, which the next run granted): every event whose log returned came.
      for (long i = 0; i < std::min(round.logged, 200L); ++i)
        EXPECT_EQ(seen.count({r, i}), 1u) << "round " << r << " lost event " << i;
      EXPECT_GE(arrived, std::min(round.logged, 200L));
    }
    std::printf("round %d (%s): %s, stored \"%s\", %ld logged, %ld arrived\n", r,
                round.grant ? "grant" : "deny", round.transitioned ? "returned" : "killed first",
                round.stored.substr(0, round.stored.find('\n')).c_str(), round.logged, arrived);
  }
}

TEST_F(ConsentTest, EraseLeavesOnlyTheHostsFilesAndTheNextRunIsAFirstInstall) {
  std::ofstream(dataDirectory() / "host-notes.txt") << "the host's own";
  Pulsegram::shared()->configure("app-1");
  Pulsegram::shared()->log("before-erase");
  ASSERT_TRUE(flush(20s));
  const auto first = testing::bodiesOf(collector, "authenticateUser").at(0);
  // Stored and not sent: the server is down for a moment.
  collector.setDefaultReply(collector::Reply::json({{"status", "FAIL"}}, 503));
  for (int i = 0; i < 20; ++i) Pulsegram::shared()->log("unsent", {{"secret", std::string(kMarker)}});

  ASSERT_TRUE(host::eraseLocalData());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dataDirectory()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"host-notes.txt"});
  // The library is stopped for the rest of the process.
  Pulsegram::shared()->log("after-erase");
  EXPECT_GE(testing::countLines(printed, "Pulsegram is shut down; the call does nothing."), 1u);

  collector.resetReplies();
  collector.clear();
  auto next = testing::runChild("ConsentChild.ConfigureAfterErase", childVariables(), 60s);
  ASSERT_TRUE(next.exitedInTime);
  ASSERT_EQ(next.exitStatus, 0);
  EXPECT_EQ(testing::eventsNamed(collector, "app_install").size(), 1u);
  EXPECT_EQ(testing::eventsNamed(collector, "after-erase").size(), 1u);
  EXPECT_TRUE(testing::eventsNamed(collector, "unsent").empty());
  const auto users = testing::bodiesOf(collector, "authenticateUser");
  ASSERT_FALSE(users.empty());
  EXPECT_NE(users.front().value("userId", ""), first.value("userId", ""));
  EXPECT_NE(users.front().value("deviceId", ""), first.value("deviceId", ""));
}

TEST_F(ConsentTest, AnEraseAfterADenialKeepsTheDenial) {
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(host::denyConsent());
  ASSERT_TRUE(host::eraseLocalData());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dataDirectory()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Consent"});
  EXPECT_EQ(host::consent(), host::Consent::denied);
}

}  // namespace
}  // namespace pulsegram
