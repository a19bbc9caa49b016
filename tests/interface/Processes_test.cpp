// Several processes of one application on one data directory: started together, killed at any
// moment, exiting while another takes over what they left. Nothing whose `log` returned is
// lost, nothing arrives twice, and no process falls back to a store in memory.

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "interface/RoadFixture.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using testing::json;

constexpr const char* kProcessVariable = "PULSEGRAM_ROAD_CHILD_PROCESS";
constexpr const char* kCountVariable = "PULSEGRAM_ROAD_CHILD_COUNT";
constexpr const char* kStartVariable = "PULSEGRAM_ROAD_CHILD_START";
constexpr const char* kProgressVariable = "PULSEGRAM_ROAD_CHILD_PROGRESS";

// Waits for the file the parent creates to release every child at once.
bool waitForStart() {
  auto start = testing::environmentValue(kStartVariable);
  return !start || testing::waitUntil([&] { return std::filesystem::exists(*start); }, 30s);
}

// Writes how many `log` calls have returned to the progress file (rename: never read half-written).
void reportProgress(long returned) {
  auto progress = testing::environmentValue(kProgressVariable);
  if (!progress) return;
  const auto temporary = *progress + ".tmp";
  std::ofstream(temporary) << returned;
  std::filesystem::rename(temporary, *progress);
}

long readProgress(const std::filesystem::path& file) {
  long value = 0;
  std::ifstream(file) >> value;
  return value;
}

// Logs `count` numbered events at about a thousand a second, then returns from main.
TEST(RoadChild, LogNumberedEventsAndExit) {
  PULSEGRAM_CHILD_ONLY();
  auto process = testing::environmentValue(kProcessVariable);
  auto count = testing::environmentValue(kCountVariable);
  ASSERT_TRUE(process && count);
  ASSERT_TRUE(testing::setUpChild(*childDataDirectory, *childBaseURL));
  ASSERT_TRUE(waitForStart());
  Pulsegram::shared()->configure("app-1");
  const int tag = std::stoi(*process);
  const long total = std::stol(*count);
  const auto begun = std::chrono::steady_clock::now();
  for (long i = 0; i < total; ++i) {
    Pulsegram::shared()->log("shared", {{"process", tag}, {"i", i}});
    if (i % 100 == 99) {
      reportProgress(i + 1);
      // Paced as a host logs, not as fast as it can: 100 events every 100 ms.
      const auto due = begun + std::chrono::milliseconds(i + 1);
      (void)testing::waitUntil([&] { return std::chrono::steady_clock::now() >= due; }, 1s);
    }
  }
  reportProgress(total);
}

// Configures and flushes until killed: a process that takes over what others left.
TEST(RoadChild, FlushUntilKilled) {
  PULSEGRAM_CHILD_ONLY();
  ASSERT_TRUE(testing::setUpChild(*childDataDirectory, *childBaseURL));
  Pulsegram::shared()->configure("app-1");
  for (;;) (void)flush(1s);
}

class ProcessesTest : public testing::RoadTest {
 protected:
  std::map<std::string, std::string> variablesFor(int process, long count) {
    auto variables = childVariables();
    variables[kProcessVariable] = std::to_string(process);
    variables[kCountVariable] = std::to_string(count);
    variables[kStartVariable] = (dataDirectory() / "start").string();
    variables[kProgressVariable] = (dataDirectory() / ("progress-" + std::to_string(process))).string();
    return variables;
  }

  void release() { std::ofstream(dataDirectory() / "start") << "go"; }

  // The lines every process wrote to the remote log file of the data directory.
  std::string remoteLog() {
    std::stringstream text;
    for (const char* name : {"remote.log.1", "remote.log"})
      text << std::ifstream(dataDirectory() / "Logs" / name).rdbuf();
    return text.str();
  }

  void expectNoFallback() {
    const auto log = remoteLog();
    for (const char* line :
         {"could not be opened", "kept in memory", "Could not make the event journal segment"})
      EXPECT_EQ(log.find(line), std::string::npos) << line << " in:\n" << log;
  }

  // Every event 0..returned-1 of each process arrived exactly once, by request and by event id.
  void expectEachOnce(const std::map<int, long>& returned) {
    std::size_t resent = 0;
    auto seen = testing::eventArrivals(collector, "shared", "process", resent);
    for (const auto& [process, count] : returned) {
      for (long i = 0; i < count; ++i) {
        auto found = seen.find({process, i});
        ASSERT_NE(found, seen.end()) << "process " << process << " lost event " << i << " of " << count;
        ASSERT_EQ(found->second, 1) << "process " << process << " event " << i;
      }
    }
    std::set<std::string> eventIds;
    for (const auto& event : testing::eventsNamed(collector, "shared"))
      eventIds.insert(event.value("eventId", ""));
    std::size_t unique = 0;
    for (const auto& [key, times] : seen) unique += static_cast<std::size_t>(times);
    EXPECT_EQ(eventIds.size(), unique) << "an event came twice under two request ids";
  }
};

class TogetherTest : public ProcessesTest, public ::testing::WithParamInterface<int> {};

TEST_P(TogetherTest, ProcessesLoggingAtOnceLoseNothingAndSendNothingTwice) {
  const int processes = GetParam();
  constexpr long kEvents = 3000;
  std::vector<std::unique_ptr<testing::ChildProcess>> children;
  for (int p = 0; p < processes; ++p) {
    children.push_back(std::make_unique<testing::ChildProcess>(
        testing::spawnChild("RoadChild.LogNumberedEventsAndExit", variablesFor(p, kEvents))));
    ASSERT_TRUE(children.back()->started());
  }
  release();  // they configure a fresh data directory within the same millisecond
  for (auto& child : children) {
    ASSERT_TRUE(testing::waitUntil([&] { return child->exited(); }, 60s));
    EXPECT_EQ(child->exitStatus(), 0);
  }
  // The flushing run: it takes over whatever the others left unsent.
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(60s));
  std::map<int, long> returned;
  for (int p = 0; p < processes; ++p) returned[p] = kEvents;
  expectEachOnce(returned);
  expectNoFallback();
}

INSTANTIATE_TEST_SUITE_P(Processes, TogetherTest, ::testing::Values(2, 3));

// One of two processes is killed at a random moment, round after round; the other exits.
TEST_F(ProcessesTest, AProcessKilledBesideAnotherLosesNothing) {
  constexpr int kRounds = 6;
  constexpr long kEvents = 2000;
  std::mt19937 random(std::random_device{}());
  std::map<int, long> returned;
  for (int round = 0; round < kRounds; ++round) {
    std::filesystem::remove(dataDirectory() / "start");
    const int killed = 2 * round;
    const int survivor = 2 * round + 1;
    auto victim = testing::startChild("RoadChild.LogNumberedEventsAndExit", variablesFor(killed, kEvents));
    auto other = testing::startChild("RoadChild.LogNumberedEventsAndExit", variablesFor(survivor, kEvents));
    ASSERT_TRUE(victim.started() && other.started());
    release();
    const auto progress = dataDirectory() / ("progress-" + std::to_string(killed));
    const long target = static_cast<long>(random() % kEvents);
    EXPECT_TRUE(testing::waitUntil([&] { return readProgress(progress) >= target || victim.exited(); }, 60s));
    victim.kill();
    // Progress is written every hundred calls: what it says had returned, at least.
    returned[killed] = readProgress(progress);
    ASSERT_TRUE(testing::waitUntil([&] { return other.exited(); }, 60s));
    EXPECT_EQ(other.exitStatus(), 0);
    returned[survivor] = kEvents;
  }
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(60s));
  expectEachOnce(returned);
  expectNoFallback();
}

// A process that takes over another's journal is killed while it does; the next one goes on
// from where it stopped, and nothing is stored twice.
TEST_F(ProcessesTest, ATakeoverCutShortIsFinishedByTheNextProcessExactlyOnce) {
  constexpr int kRounds = 4;
  constexpr long kEvents = 4000;
  std::mt19937 random(std::random_device{}());
  std::map<int, long> returned;
  for (int round = 0; round < kRounds; ++round) {
    std::filesystem::remove(dataDirectory() / "start");
    // The server refuses everything meanwhile, so what is left stays stored or in the journal.
    collector.setDefaultReply(collector::Reply::dropped());
    auto logger = testing::startChild("RoadChild.LogNumberedEventsAndExit", variablesFor(round, kEvents));
    ASSERT_TRUE(logger.started());
    release();
    ASSERT_TRUE(testing::waitUntil([&] { return logger.exited(); }, 60s));
    EXPECT_EQ(logger.exitStatus(), 0);
    returned[round] = kEvents;
    collector.resetReplies();
    auto taker = testing::startChild("RoadChild.FlushUntilKilled", childVariables());
    ASSERT_TRUE(taker.started());
    testing::waitUntil([] { return false; }, std::chrono::milliseconds(random() % 400));
    taker.kill();
  }
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(60s));
  expectEachOnce(returned);
  expectNoFallback();
}

}  // namespace
}  // namespace pulsegram
