#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/AppSupport.h"
#include "support/TestSupport.h"

namespace pulsegram::platform {
namespace {

using namespace std::chrono_literals;

std::string readText(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  std::ostringstream contents;
  contents << input.rdbuf();
  return contents.str();
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream output(path, std::ios::binary | std::ios::trunc);
  output << text;
}

std::vector<std::filesystem::path> filesStartingWith(const std::filesystem::path& directory,
                                                     const std::string& prefix) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserDefaults::setProblemReporter([this](const std::string& problem) {
      std::lock_guard lock(mutex_);
      problems_.push_back(problem);
    });
    // Left over from earlier tests of this process, if any.
    std::lock_guard lock(mutex_);
    problems_.clear();
  }
  void TearDown() override { UserDefaults::setProblemReporter({}); }

  std::vector<std::string> problems() {
    std::lock_guard lock(mutex_);
    return problems_;
  }

  testing::TemporaryDirectory directory_;
  std::filesystem::path file_ = directory_.path() / "UserDefaults.json";

 private:
  std::mutex mutex_;  // guards problems_
  std::vector<std::string> problems_;
};

TEST_F(UserDefaultsTest, EveryKindRoundTripsThroughTheFile) {
  const std::vector<std::pair<std::string, DefaultsValue>> cases = {
      {"text", DefaultsValue("h\xC3\xA9llo \"quoted\"\n\ttab")},
      {"empty text", DefaultsValue("")},
      {"date", DefaultsValue(TimePoint(std::chrono::nanoseconds(1'700'000'000'123'456'789)))},
      {"date before 1970", DefaultsValue(TimePoint(-86'400s - 1ns))},
      {"double", DefaultsValue(0.1 + 0.2)},
      {"smallest double", DefaultsValue(std::numeric_limits<double>::denorm_min())},
      {"whole double", DefaultsValue(2.0)},
      {"infinity", DefaultsValue(-std::numeric_limits<double>::infinity())},
      {"largest integer", DefaultsValue(std::numeric_limits<std::int64_t>::max())},
      {"smallest integer", DefaultsValue(std::numeric_limits<std::int64_t>::min())},
      {"true", DefaultsValue(true)},
      {"false", DefaultsValue(false)},
      {"no bytes", DefaultsValue(Bytes{})},
      {"one byte", DefaultsValue(Bytes{0xFF})},
      {"two bytes", DefaultsValue(Bytes{0x00, '='})},
      {"three bytes", DefaultsValue(Bytes{0x00, 0x80, 0x0A})},
      {"array", DefaultsValue::fromArray({1, "two", nlohmann::json::array({3.5}), {{"four", 4}}})},
      {"empty array", DefaultsValue::fromArray({})},
      {"dictionary", DefaultsValue::fromDictionary({{"a", 1}, {"nested", {{"b", {true, nullptr}}}}})},
      {"empty dictionary", DefaultsValue::fromDictionary({})},
  };
  {
    UserDefaults defaults(file_);
    for (const auto& [key, value] : cases) defaults.set(value, key);
    defaults.set(std::numeric_limits<double>::quiet_NaN(), "nan");
    ASSERT_TRUE(defaults.synchronize());
  }
  UserDefaults reread(file_);
  for (const auto& [key, expected] : cases) {
    auto value = reread.value(key);
    ASSERT_TRUE(value.has_value()) << key;
    EXPECT_EQ(value->kind(), expected.kind()) << key;
    EXPECT_TRUE(*value == expected) << key;
  }
  ASSERT_TRUE(reread.number("nan").has_value());
  EXPECT_TRUE(std::isnan(*reread.number("nan")));
  EXPECT_TRUE(problems().empty());
}

TEST_F(UserDefaultsTest, TypedGettersAnswerOnlyForTheirOwnKind) {
  UserDefaults defaults(file_);
  defaults.set("7", "text");
  defaults.set(7, "integer");
  defaults.set(7.5, "double");
  defaults.set(true, "boolean");
  defaults.set(TimePoint(7s), "date");
  defaults.set(Bytes{7}, "data");
  defaults.set(DefaultsValue::fromArray({7}), "array");
  defaults.set(DefaultsValue::fromDictionary({{"7", 7}}), "dictionary");

  EXPECT_EQ(defaults.string("text"), "7");
  EXPECT_EQ(defaults.string("integer"), std::nullopt);
  EXPECT_EQ(defaults.string("date"), std::nullopt);
  EXPECT_EQ(defaults.integer("integer"), 7);
  EXPECT_EQ(defaults.integer("double"), std::nullopt);
  EXPECT_EQ(defaults.integer("boolean"), std::nullopt);
  EXPECT_EQ(defaults.number("integer"), 7.0);  // both numeric kinds are numbers
  EXPECT_EQ(defaults.number("double"), 7.5);
  EXPECT_EQ(defaults.number("text"), std::nullopt);
  EXPECT_EQ(defaults.boolean("boolean"), true);
  EXPECT_EQ(defaults.boolean("integer"), std::nullopt);
  EXPECT_EQ(defaults.date("date"), TimePoint(7s));
  EXPECT_EQ(defaults.date("integer"), std::nullopt);
  EXPECT_EQ(defaults.data("data"), Bytes{7});
  EXPECT_EQ(defaults.data("text"), std::nullopt);
  EXPECT_EQ(defaults.array("array"), nlohmann::json::array({7}));
  EXPECT_EQ(defaults.array("dictionary"), std::nullopt);
  EXPECT_EQ(defaults.dictionary("dictionary"), (nlohmann::json{{"7", 7}}));
  EXPECT_EQ(defaults.dictionary("array"), std::nullopt);
  EXPECT_EQ(defaults.value("missing"), std::nullopt);
  EXPECT_EQ(defaults.string("missing"), std::nullopt);
}

TEST_F(UserDefaultsTest, ReplacementAndRemovalSurviveReading) {
  {
    UserDefaults defaults(file_);
    defaults.set("first", "replaced");
    defaults.set("gone", "removed");
    defaults.set("kept", "kept");
    ASSERT_TRUE(defaults.synchronize());
    defaults.set(2, "replaced");
    defaults.removeObject("removed");
    defaults.removeObject("never there");
    ASSERT_TRUE(defaults.synchronize());
  }
  UserDefaults reread(file_);
  EXPECT_EQ(reread.integer("replaced"), 2);
  EXPECT_EQ(reread.value("removed"), std::nullopt);
  EXPECT_EQ(reread.string("kept"), "kept");
}

TEST_F(UserDefaultsTest, AWriteInterruptedBeforeItsRenameLeavesThePreviousDocument) {
  {
    UserDefaults defaults(file_);
    defaults.set("complete", "key");
    ASSERT_TRUE(defaults.synchronize());
  }
  const std::string before = readText(file_);
  // What a crash between writing the temporary file and renaming it leaves behind.
  auto stray = directory_.path() / "UserDefaults.json.tmp-Xq3Zr1";
  writeText(stray, R"({"version": 1, "values": {"key": {"type": "string", "value": "half-wri)");

  UserDefaults reread(file_);
  EXPECT_EQ(reread.string("key"), "complete");
  reread.set("next", "key");
  ASSERT_TRUE(reread.synchronize());
  EXPECT_EQ(UserDefaults(file_).string("key"), "next");
  EXPECT_TRUE(problems().empty());
  EXPECT_NE(readText(file_), before);
  EXPECT_EQ(filesStartingWith(directory_.path(), "UserDefaults.json.corrupt").size(), 0u);
}

TEST_F(UserDefaultsTest, ReadersNeverSeeAPartlyWrittenDocument) {
  UserDefaults defaults(file_);
  defaults.set(std::string(64 * 1024, 'a'), "big");
  ASSERT_TRUE(defaults.synchronize());

  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      auto document = nlohmann::json::parse(readText(file_), nullptr, false);
      if (document.is_discarded() || !document.contains("values")) ++partial;
      ++reads;
    }
  });
  for (int round = 0; round < 40; ++round) {
    defaults.set(std::string(64 * 1024, static_cast<char>('a' + round % 26)), "big");
    ASSERT_TRUE(defaults.synchronize());
  }
  ASSERT_TRUE(testing::waitUntil([&] { return reads > 0; }));
  done = true;
  reader.join();
  EXPECT_EQ(partial, 0);
}

struct DamagedCase {
  std::string name;
  std::string contents;
};

TEST_F(UserDefaultsTest, ADamagedFileIsSetAsideAndReportedAndTheDefaultsStartEmpty) {
  const std::vector<DamagedCase> cases = {
      {"empty file", ""},
      {"not JSON", "key=value\n"},
      {"truncated JSON", R"({"version": 1, "values": {"key": {"type": "string", "value": "x"})"},
      {"not an object", "[1, 2, 3]"},
      {"unknown version", R"({"version": 99, "values": {}})"},
      {"values not an object", R"({"version": 1, "values": []})"},
      {"entry without a type", R"({"version": 1, "values": {"key": {"value": "x"}}})"},
      {"date that is text", R"({"version": 1, "values": {"key": {"type": "date", "value": "x"}}})"},
      {"data not base64", R"({"version": 1, "values": {"key": {"type": "data", "value": "a*c"}}})"},
      {"unknown type", R"({"version": 1, "values": {"key": {"type": "colour", "value": 1}}})"},
  };
  for (const auto& damaged : cases) {
    SCOPED_TRACE(damaged.name);
    testing::TemporaryDirectory folder;
    auto file = folder.path() / "UserDefaults.json";
    writeText(file, damaged.contents);
    auto problemsBefore = problems().size();

    ::testing::internal::CaptureStdout();
    {
      UserDefaults defaults(file);
      EXPECT_EQ(defaults.value("key"), std::nullopt);
      defaults.set("fresh", "other");
      EXPECT_TRUE(defaults.synchronize());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    auto reported = problems();
    ASSERT_EQ(reported.size(), problemsBefore + 1);
    EXPECT_NE(reported.back().find(file.string()), std::string::npos) << reported.back();
    EXPECT_NE(reported.back().find("set aside"), std::string::npos) << reported.back();
    auto aside = filesStartingWith(folder.path(), "UserDefaults.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readText(aside.front()), damaged.contents);
    EXPECT_EQ(UserDefaults(file).string("other"), "fresh");
  }
}

TEST_F(UserDefaultsTest, ProblemsMetBeforeAReporterIsInstalledReachTheNextOne) {
  UserDefaults::setProblemReporter({});
  writeText(file_, "damaged");
  EXPECT_EQ(UserDefaults(file_).value("key"), std::nullopt);
  EXPECT_TRUE(problems().empty());

  std::vector<std::string> late;
  UserDefaults::setProblemReporter([&](const std::string& problem) { late.push_back(problem); });
  ASSERT_FALSE(late.empty());
  EXPECT_NE(late.back().find(file_.string()), std::string::npos) << late.back();
  EXPECT_NE(late.back().find("set aside"), std::string::npos) << late.back();
}

TEST_F(UserDefaultsTest, AFailedWriteIsReportedAndRetriedByTheNextSynchronize) {
  auto missing = directory_.path() / "not yet";
  UserDefaults defaults(missing / "UserDefaults.json");
  defaults.set("kept", "key");
  EXPECT_FALSE(defaults.synchronize());
  EXPECT_EQ(defaults.string("key"), "kept");
  auto reported = problems();
  ASSERT_FALSE(reported.empty());
  EXPECT_NE(reported.back().find("could not be written"), std::string::npos) << reported.back();

  std::filesystem::create_directory(missing);
  EXPECT_TRUE(defaults.synchronize());
  EXPECT_EQ(UserDefaults(missing / "UserDefaults.json").string("key"), "kept");
}

TEST_F(UserDefaultsTest, ChangesReachTheFileWithoutSynchronize) {
  UserDefaults defaults(file_);
  defaults.set("soon", "key");
  EXPECT_TRUE(testing::waitUntil([&] { return UserDefaults(file_).string("key") == "soon"; }));
  defaults.removeObject("key");
  EXPECT_TRUE(testing::waitUntil([&] { return !UserDefaults(file_).value("key").has_value(); }));
}

TEST_F(UserDefaultsTest, StandardDefaultsFindTheirFileInTheApplicationSupportDirectoryOnFirstUse) {
  auto first = directory_.path() / "first";
  auto second = directory_.path() / "second";
  setApplicationSupportDirectory(first);
  UserDefaults::resetStandard();
  EXPECT_EQ(UserDefaults::standard().path(), first / "UserDefaults.json");
  UserDefaults::standard().set("in first", "key");
  ASSERT_TRUE(UserDefaults::standard().synchronize());
  EXPECT_EQ(UserDefaults(first / "UserDefaults.json").string("key"), "in first");

  setApplicationSupportDirectory(second);
  EXPECT_EQ(UserDefaults::standard().path(), first / "UserDefaults.json");  // fixed once used
  UserDefaults::resetStandard();
  EXPECT_EQ(UserDefaults::standard().string("key"), std::nullopt);

  setApplicationSupportDirectory(first);
  UserDefaults::resetStandard();
  EXPECT_EQ(UserDefaults::standard().string("key"), "in first");
  setApplicationSupportDirectory({});
  UserDefaults::resetStandard();
}

TEST_F(UserDefaultsTest, ConcurrentChangesAreAllKept) {
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 100;
  {
    UserDefaults defaults(file_);
    std::atomic<bool> done{false};
    std::thread synchronizer([&] {
      while (!done) EXPECT_TRUE(defaults.synchronize());
    });
    std::vector<std::thread> writers;
    for (int thread = 0; thread < kThreads; ++thread) {
      writers.emplace_back([&, thread] {
        for (int i = 0; i < kKeysEach; ++i) {
          auto key = std::to_string(thread) + "." + std::to_string(i);
          defaults.set(i, key);
          EXPECT_EQ(defaults.integer(key), i);
        }
      });
    }
    for (auto& writer : writers) writer.join();
    done = true;
    synchronizer.join();
    ASSERT_TRUE(defaults.synchronize());
  }
  UserDefaults reread(file_);
  for (int thread = 0; thread < kThreads; ++thread) {
    for (int i = 0; i < kKeysEach; ++i) {
      EXPECT_EQ(reread.integer(std::to_string(thread) + "." + std::to_string(i)), i);
    }
  }
}

}  // namespace
}  // namespace pulsegram::platform
