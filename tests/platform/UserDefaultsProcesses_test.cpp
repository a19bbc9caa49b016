// Several processes of one application on one defaults file: real child processes of this test
// program, each started with a filter naming one of the child-only tests below, which skip
// themselves unless the parent handed them their file through the environment.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UserDefaults.h"
#include "support/ChildProcesses.h"
#include "support/TestSupport.h"

namespace pulsegram::platform {
namespace {

using namespace std::chrono_literals;

// What a parent hands its children. Without kFileVariable, the child tests skip.
constexpr const char* kFileVariable = "PULSEGRAM_DEFAULTS_CHILD_FILE";        // the defaults file
constexpr const char* kSignalsVariable = "PULSEGRAM_DEFAULTS_CHILD_SIGNALS";  // a folder for barriers
constexpr const char* kIndexVariable = "PULSEGRAM_DEFAULTS_CHILD_INDEX";      // 0, 1, ...
constexpr const char* kCountVariable = "PULSEGRAM_DEFAULTS_CHILD_COUNT";      // how many children
constexpr const char* kRoundVariable = "PULSEGRAM_DEFAULTS_CHILD_ROUND";      // the parent's round

constexpr int kRounds = 4;
constexpr int kKeysEachRound = 60;
constexpr int kKeysBetweenSynchronizes = 10;  // the others are written by the background queue

using testing::readText;
using testing::writeText;

std::string keyOf(int child, int round, int index) {
  return "child " + std::to_string(child) + " round " + std::to_string(round) + " key " +
         std::to_string(index);
}

std::int64_t valueOf(int child, int round, int index) { return child * 1'000'000 + round * 1'000 + index; }

std::string seedKeyOf(int child) { return "seed of child " + std::to_string(child); }

// ---- barriers between the children, as files in the signals folder ----

void arrive(const std::filesystem::path& signals, const std::string& barrier, int child) {
  writeText(signals / (barrier + "." + std::to_string(child)), "");
}

/// Waits until all `count` children have arrived at `barrier`.
bool allArrived(const std::filesystem::path& signals, const std::string& barrier, int count) {
  return testing::waitUntil(
      [&] {
        for (int child = 0; child < count; ++child) {
          if (!std::filesystem::exists(signals / (barrier + "." + std::to_string(child)))) return false;
        }
        return true;
      },
      60s);
}

// ---- child processes ----

/// Starts `count` children running `testFilter` on `file`, with `extra` variables, and waits for
/// all of them to succeed.
void runChildren(const std::string& testFilter, int count, const std::filesystem::path& file,
                 const std::filesystem::path& signals, std::map<std::string, std::string> extra = {}) {
  std::vector<std::unique_ptr<testing::ChildProcess>> children;
  for (int child = 0; child < count; ++child) {
    auto variables = extra;
    variables[kFileVariable] = file.string();
    variables[kSignalsVariable] = signals.string();
    variables[kIndexVariable] = std::to_string(child);
    variables[kCountVariable] = std::to_string(count);
    children.push_back(std::make_unique<testing::ChildProcess>(testing::spawnChild(testFilter, variables)));
    ASSERT_TRUE(children.back()->started()) << "child " << child;
  }
  for (int child = 0; child < count; ++child) {
    EXPECT_TRUE(children[static_cast<std::size_t>(child)]->succeeds(90s)) << "child " << child;
  }
}

/// The children's side: their file, signals folder, index and count; or skip when not a child.
struct ChildSetting {
  std::filesystem::path file;
  std::filesystem::path signals;
  int index = 0;
  int count = 0;
};

std::optional<ChildSetting> childSetting() {
  auto file = testing::environmentValue(kFileVariable);
  auto signals = testing::environmentValue(kSignalsVariable);
  auto index = testing::environmentValue(kIndexVariable);
  auto count = testing::environmentValue(kCountVariable);
  if (!file || !signals || !index || !count) return std::nullopt;
  return ChildSetting{*file, *signals, std::stoi(*index), std::stoi(*count)};
}

#define PULSEGRAM_DEFAULTS_CHILD_ONLY(setting) \
  auto setting = childSetting();               \
  if (!setting) GTEST_SKIP() << "runs only as a child of another test"

// Every child holds every child's seed key, then in lockstep rounds sets its own keys (some
// written by synchronize, the rest by the background queue); in the first round it also removes
// its own seed. Within a round the children write at the same time.
TEST(UserDefaultsChild, WritesItsKeysInRounds) {
  PULSEGRAM_DEFAULTS_CHILD_ONLY(child);
  UserDefaults defaults(child->file);
  for (int other = 0; other < child->count; ++other) {
    ASSERT_TRUE(defaults.value(seedKeyOf(other)).has_value()) << other;
  }
  arrive(child->signals, "loaded", child->index);
  ASSERT_TRUE(allArrived(child->signals, "loaded", child->count));

  for (int round = 0; round < kRounds; ++round) {
    if (round == 0) defaults.removeObject(seedKeyOf(child->index));
    for (int index = 0; index < kKeysEachRound; ++index) {
      defaults.set(valueOf(child->index, round, index), keyOf(child->index, round, index));
      if (index % kKeysBetweenSynchronizes == kKeysBetweenSynchronizes - 1) {
        ASSERT_TRUE(defaults.synchronize());
      }
    }
    ASSERT_TRUE(defaults.synchronize());
    // Every child had finished the round before this one when this write read the file.
    for (int other = 0; round > 0 && other < child->count; ++other) {
      EXPECT_EQ(defaults.integer(keyOf(other, round - 1, 0)), valueOf(other, round - 1, 0)) << other;
      EXPECT_EQ(defaults.value(seedKeyOf(other)), std::nullopt) << other;
    }
    arrive(child->signals, "round " + std::to_string(round), child->index);
    ASSERT_TRUE(allArrived(child->signals, "round " + std::to_string(round), child->count));
  }
}

// All children find the file damaged at once, then each writes one key.
TEST(UserDefaultsChild, MeetsDamageAndWritesAKey) {
  PULSEGRAM_DEFAULTS_CHILD_ONLY(child);
  auto round = testing::environmentValue(kRoundVariable);
  ASSERT_TRUE(round.has_value());
  arrive(child->signals, "started in round " + *round, child->index);
  ASSERT_TRUE(allArrived(child->signals, "started in round " + *round, child->count));
  UserDefaults defaults(child->file);
  defaults.set(child->index, "child " + std::to_string(child->index) + " in round " + *round);
  ASSERT_TRUE(defaults.synchronize());
}

std::map<std::string, DefaultsValue> documentIn(const std::filesystem::path& file) {
  std::string why;
  auto values = decodeDefaultsDocument(readText(file), why);
  EXPECT_TRUE(values.has_value()) << why;
  return values.value_or(std::map<std::string, DefaultsValue>{});
}

class UserDefaultsProcessesTest : public ::testing::TestWithParam<int> {
 protected:
  testing::TemporaryDirectory directory_;
  std::filesystem::path data_ = directory_.path() / "data";
  std::filesystem::path signals_ = directory_.path() / "signals";
  std::filesystem::path file_ = data_ / "UserDefaults.json";

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::create_directory(data_));
    ASSERT_TRUE(std::filesystem::create_directory(signals_));
  }
};

TEST_P(UserDefaultsProcessesTest, EveryProcessKeepsItsKeysAndItsRemovalsStay) {
  const int children = GetParam();
  {
    UserDefaults seed(file_);
    for (int child = 0; child < children; ++child) seed.set(true, seedKeyOf(child));
    ASSERT_TRUE(seed.synchronize());
  }
  runChildren("UserDefaultsChild.WritesItsKeysInRounds", children, file_, signals_);

  auto values = documentIn(file_);
  for (int child = 0; child < children; ++child) {
    EXPECT_FALSE(values.contains(seedKeyOf(child))) << "the removed seed of child " << child << " is back";
    for (int round = 0; round < kRounds; ++round) {
      for (int index = 0; index < kKeysEachRound; ++index) {
        auto value = values.find(keyOf(child, round, index));
        ASSERT_NE(value, values.end()) << keyOf(child, round, index);
        EXPECT_EQ(value->second.integer(), valueOf(child, round, index));
      }
    }
  }
  EXPECT_EQ(values.size(), static_cast<std::size_t>(children * kRounds * kKeysEachRound));
}

TEST_P(UserDefaultsProcessesTest, DamageMetByAllAtOnceIsSetAsideOnceAndTwoCopiesStay) {
  const int children = GetParam();
  constexpr int kDamagedRounds = 4;
  auto corruptCopies = [&] {
    std::vector<std::string> contents;
    for (const auto& entry : std::filesystem::directory_iterator(data_)) {
      if (entry.path().filename().string().starts_with("UserDefaults.json.corrupt-")) {
        contents.push_back(readText(entry.path()));
      }
    }
    std::sort(contents.begin(), contents.end());
    return contents;
  };
  for (int round = 0; round < kDamagedRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string damage = "damage of round " + std::to_string(round);
    writeText(file_, damage);
    runChildren("UserDefaultsChild.MeetsDamageAndWritesAKey", children, file_, signals_,
                {{kRoundVariable, std::to_string(round)}});

    // Only the damaged file was set aside (never a document a child had written), once, and
    // only the newest two copies are left.
    std::vector<std::string> expected{damage};
    if (round > 0) expected.insert(expected.begin(), "damage of round " + std::to_string(round - 1));
    EXPECT_EQ(corruptCopies(), expected);
    auto values = documentIn(file_);
    for (int child = 0; child < children; ++child) {
      auto key = "child " + std::to_string(child) + " in round " + std::to_string(round);
      EXPECT_EQ(values.contains(key) ? values.at(key).integer() : std::nullopt, child) << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TwoAndThree, UserDefaultsProcessesTest, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& parameter) {
                           return std::to_string(parameter.param) + "Processes";
                         });

}  // namespace
}  // namespace pulsegram::platform
