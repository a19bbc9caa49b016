#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "interface/RoadFixture.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;

// Threads of this process, counted from /proc.
std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Open files of this process whose path contains `part`.
std::vector<std::string> openFilesContaining(const std::string& part) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().find(part) != std::string::npos) found.push_back(target.string());
  }
  return found;
}

// A library lifetime inside a process: before configuring, the process has only its own threads;
// after shutdown it has those again, its store file is closed and every call says it does nothing.
TEST(RoadChild, ConfigureLogAndShutDown) {
  PULSEGRAM_CHILD_ONLY();
  // A runtime may start a helper thread of its own with the first thread (a sanitizer does):
  // start and end one first, so that it is counted before.
  std::thread([] {}).join();
  const auto before = threadCount();
  ASSERT_TRUE(testing::setUpChild(*childDataDirectory, *childBaseURL));
  testing::CapturedPrint printed;
  Pulsegram::shared()->configure("app-1");
  for (int i = 0; i < 50; ++i) Pulsegram::shared()->log("before_shutdown", {{"i", i}});
  ASSERT_GT(threadCount(), before);

  ASSERT_TRUE(shutdown(20s));

  EXPECT_TRUE(testing::waitUntil([&] { return threadCount() == before; }, 10s))
      << threadCount() << " threads, " << before << " before";
  EXPECT_EQ(openFilesContaining(".sqlite"), std::vector<std::string>{});
  ASSERT_TRUE(printed.lines().empty()) << printed.lines().front();
  Pulsegram::shared()->log("after_shutdown");
  Pulsegram::shared()->configure("app-2");
  host::applicationWillResignActive();
  EXPECT_FALSE(flush(1s));
  EXPECT_FALSE(shutdown(1s));
  EXPECT_EQ(printed.lines(), std::vector<std::string>(5, "Pulsegram is shut down; the call does nothing."));
}

// A shutdown while the server fails: it gives up on delivery at its timeout and still stops.
TEST(RoadChild, ShutDownWhileTheServerFails) {
  PULSEGRAM_CHILD_ONLY();
  ASSERT_TRUE(testing::setUpChild(*childDataDirectory, *childBaseURL));
  Pulsegram::shared()->configure("app-1");
  for (int i = 0; i < 20; ++i) Pulsegram::shared()->log("kept_for_later", {{"i", i}});
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(shutdown(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
}

using ShutdownTest = testing::RoadTest;

TEST_F(ShutdownTest, DeliversThenEndsEveryThreadAndRefusesLaterCalls) {
  auto child = testing::runChild("RoadChild.ConfigureLogAndShutDown", childVariables(), 60s);
  ASSERT_TRUE(child.exitedInTime);
  EXPECT_EQ(child.exitStatus, 0);
  std::set<std::string> ids;
  for (const auto& event : testing::eventsNamed(collector, "before_shutdown"))
    ids.insert(event.value("eventId", ""));
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_TRUE(testing::eventsNamed(collector, "after_shutdown").empty());
}

TEST_F(ShutdownTest, WhatCouldNotBeDeliveredGoesWithTheNextRun) {
  collector.setDefaultReply(collector::Reply::json({{"status", "ERROR"}}, 500));
  auto child = testing::runChild("RoadChild.ShutDownWhileTheServerFails", childVariables(), 60s);
  ASSERT_TRUE(child.exitedInTime);
  EXPECT_EQ(child.exitStatus, 0);

  collector.resetReplies();
  ASSERT_TRUE(flush(30s));
  std::set<std::string> ids;
  for (const auto& event : testing::eventsNamed(collector, "kept_for_later"))
    ids.insert(event.value("eventId", ""));
  EXPECT_EQ(ids.size(), 20u);
}

}  // namespace
}  // namespace pulsegram
