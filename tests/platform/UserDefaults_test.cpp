/*
 * Tests UserDefaults, a store of typed values kept in a versioned JSON document with a ".lock"
 * file beside it. Most tests build an instance on a file in the fixture's temporary directory,
 * change values, then call synchronize or wait for the background write, and read the result back
 * through a new instance or decodeDefaultsDocument. The fixture installs a static problem reporter
 * that collects messages under a mutex, and TearDown removes it. Further tests cover setting
 * damaged files aside, retrying failed writes, merging changes from instances that share a file
 * under an flock, and the standard instance whose path is fixed on first use.
 */
#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/AppSupport.h"
#include "support/TestSupport.h"

namespace pulsegram::platform {
namespace {

using namespace std::chrono_literals;

using testing::readText;
using testing::writeText;

// Lists only the entries directly inside directory, not those in subdirectories, whose file name
// begins with prefix. An empty prefix matches every entry. directory_iterator gives no set order,
// so callers only count the results, sort them or compare them as sets.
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
    // The reporter is static and may be called from background write threads, so it takes mutex_.
    // It captures this, which is why TearDown must install an empty reporter before the fixture is
    // destroyed.
    UserDefaults::setProblemReporter([this](const std::string& problem) {
      std::lock_guard lock(mutex_);
      problems_.push_back(problem);
    });
    // Left over from earlier tests of this process, if any.
    std::lock_guard lock(mutex_);
    // Installing a reporter can hand it problems met while no reporter was installed (see
    // ProblemsMetBeforeAReporterIsInstalledReachTheNextOne). The list is therefore cleared after
    // installing, not before.
    problems_.clear();
  }
  void TearDown() override { UserDefaults::setProblemReporter({}); }

  // Returns a copy taken under the lock, so callers can index and search it while background
  // threads keep appending.
  std::vector<std::string> problems() {
    std::lock_guard lock(mutex_);
    return problems_;
  }

  testing::TemporaryDirectory directory_;
  // Members are initialised in declaration order, so this relies on directory_ being declared
  // above it.
  std::filesystem::path file_ = directory_.path() / "UserDefaults.json";

 private:
  std::mutex mutex_;  // guards problems_
  std::vector<std::string> problems_;
};

// The cases cover edge values of each kind: a time before the epoch, the smallest denormal,
// infinity and both int64 bounds. Byte strings of lengths 0 to 3 cover every remainder modulo 3,
// so each base64 padding form is written and read back.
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
    // NaN is kept out of cases because NaN never compares equal to itself, so it is checked with
    // std::isnan instead.
    defaults.set(std::numeric_limits<double>::quiet_NaN(), "nan");
    ASSERT_TRUE(defaults.synchronize());
  }
  UserDefaults reread(file_);
  for (const auto& [key, expected] : cases) {
    auto value = reread.value(key);
    ASSERT_TRUE(value.has_value()) << key;
    // Kind is checked on its own so that a whole double such as 2.0 cannot come back as an integer
    // and still pass.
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

// The first synchronize puts all three keys in the file, so the second must overwrite one key and
// delete another, not just add to the file.
TEST_F(UserDefaultsTest, ReplacementAndRemovalSurviveReading) {
  {
    UserDefaults defaults(file_);
    defaults.set("first", "replaced");
    defaults.set("gone", "removed");
    defaults.set("kept", "kept");
    ASSERT_TRUE(defaults.synchronize());
    defaults.set(2, "replaced");
    defaults.removeObject("removed");
    // Removing a key that was never set must not make the next synchronize fail.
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
  // The file's text must differ afterwards, which shows that the write really replaced it despite
  // the stray file.
  EXPECT_NE(readText(file_), before);
  // The stray temporary file must not be taken for damage to the real document.
  EXPECT_EQ(filesStartingWith(directory_.path(), "UserDefaults.json.corrupt").size(), 0u);
}

// A reader thread parses the file over and over while 40 writes replace it. Any parse failure, or
// a document without "values", counts as a partly written file.
TEST_F(UserDefaultsTest, ReadersNeverSeeAPartlyWrittenDocument) {
  UserDefaults defaults(file_);
  // Values of 64 KiB make each write long enough that a non-atomic write would likely be caught
  // mid-way.
  defaults.set(std::string(64 * 1024, 'a'), "big");
  ASSERT_TRUE(defaults.synchronize());

  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      auto document = nlohmann::json::parse(readText(file_), nullptr, false);
      // Passing nullptr and false to parse turns a parse error into a discarded value instead of
      // an exception.
      if (document.is_discarded() || !document.contains("values")) ++partial;
      ++reads;
    }
  });
  for (int round = 0; round < 40; ++round) {
    defaults.set(std::string(64 * 1024, static_cast<char>('a' + round % 26)), "big");
    ASSERT_TRUE(defaults.synchronize());
  }
  // Waiting for at least one read keeps the test from passing without the reader ever looking at
  // the file.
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
    // The folder is destroyed at the end of each iteration, so corrupt copies from one case never
    // count in the next.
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
    // Problems go only to the reporter; nothing may be printed to stdout.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    auto reported = problems();
    // Counting from problemsBefore requires exactly one report per damaged file.
    ASSERT_EQ(reported.size(), problemsBefore + 1);
    EXPECT_NE(reported.back().find(file.string()), std::string::npos) << reported.back();
    EXPECT_NE(reported.back().find("set aside"), std::string::npos) << reported.back();
    auto aside = filesStartingWith(folder.path(), "UserDefaults.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    // The set-aside copy keeps the damaged bytes unchanged, including an empty file.
    EXPECT_EQ(readText(aside.front()), damaged.contents);
    // The write after the damage replaced the file with a readable document.
    EXPECT_EQ(UserDefaults(file).string("other"), "fresh");
  }
}

TEST_F(UserDefaultsTest, ProblemsMetBeforeAReporterIsInstalledReachTheNextOne) {
  // An empty reporter means none is installed, so the problem found at the next load must be held
  // back.
  UserDefaults::setProblemReporter({});
  writeText(file_, "damaged");
  EXPECT_EQ(UserDefaults(file_).value("key"), std::nullopt);
  EXPECT_TRUE(problems().empty());

  std::vector<std::string> late;
  UserDefaults::setProblemReporter([&](const std::string& problem) { late.push_back(problem); });
  // The held problem is handed over inside setProblemReporter itself, since this check comes right
  // after the call with no waiting.
  ASSERT_FALSE(late.empty());
  EXPECT_NE(late.back().find(file_.string()), std::string::npos) << late.back();
  EXPECT_NE(late.back().find("set aside"), std::string::npos) << late.back();
}

// The parent folder does not exist, so the first write fails. The value must stay in memory and be
// written by the next synchronize once the folder exists.
TEST_F(UserDefaultsTest, AFailedWriteIsReportedAndRetriedByTheNextSynchronize) {
  auto missing = directory_.path() / "not yet";
  UserDefaults defaults(missing / "UserDefaults.json");
  defaults.set("kept", "key");
  EXPECT_FALSE(defaults.synchronize());
  // A failed write keeps the change in memory.
  EXPECT_EQ(defaults.string("key"), "kept");
  auto reported = problems();
  ASSERT_FALSE(reported.empty());
  EXPECT_NE(reported.back().find("could not be written"), std::string::npos) << reported.back();

  std::filesystem::create_directory(missing);
  // The pending change was not dropped by the failure; this synchronize writes it.
  EXPECT_TRUE(defaults.synchronize());
  EXPECT_EQ(UserDefaults(missing / "UserDefaults.json").string("key"), "kept");
}

// No synchronize is called, so the value can only reach the file through the background write.
// waitUntil polls with a fresh instance each time.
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
  // resetStandard drops the current standard instance, so the next standard() call takes its path
  // from the application support directory set at that moment.
  UserDefaults::resetStandard();
  EXPECT_EQ(UserDefaults::standard().path(), first / "UserDefaults.json");
  UserDefaults::standard().set("in first", "key");
  ASSERT_TRUE(UserDefaults::standard().synchronize());
  EXPECT_EQ(UserDefaults(first / "UserDefaults.json").string("key"), "in first");

  setApplicationSupportDirectory(second);
  EXPECT_EQ(UserDefaults::standard().path(), first / "UserDefaults.json");  // fixed once used
  UserDefaults::resetStandard();
  // The second folder holds no file, so the new standard instance starts empty.
  EXPECT_EQ(UserDefaults::standard().string("key"), std::nullopt);

  setApplicationSupportDirectory(first);
  UserDefaults::resetStandard();
  EXPECT_EQ(UserDefaults::standard().string("key"), "in first");
  // Clearing both the setting and the instance keeps standard defaults in later tests from
  // pointing into this fixture's temporary directory, which is deleted afterwards.
  setApplicationSupportDirectory({});
  UserDefaults::resetStandard();
}

TEST_F(UserDefaultsTest, ConcurrentChangesAreAllKept) {
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 100;
  {
    UserDefaults defaults(file_);
    std::atomic<bool> done{false};
    // A thread calls synchronize in a loop while four writers each set 100 keys of their own. Each
    // set must be readable at once, and all 400 keys must be in the file afterwards.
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

// Two instances on one file stand for two processes: each opens the lock file itself, and flock
// locks belong to the open file, so they exclude each other as processes do. Each change is
// followed by its instance's synchronize, so background writes change nothing that is checked.
struct SharingStep {
  // 'A' and 'B' each select one of the two instances in the test's map.
  char who;                                            // 'A' or 'B'
  enum Op { read, set, remove, add, synchronize } op;  // add: an update that adds `value`
  std::string key = {};
  int value = 0;
};

// One scenario: the file's contents before, the steps in order, the file's contents after, and
// what each instance reports at the end.
struct SharingCase {
  std::string name;
  std::map<std::string, int> before;  // the file's values before either instance starts
  std::vector<SharingStep> steps;
  std::map<std::string, int> after;                                // the file's values at the end
  std::map<char, std::map<std::string, std::optional<int>>> seen;  // what each instance holds then
};

// For each case the file is seeded, two instances are opened on it and the steps run in order.
// Then each instance's values are checked, both instances are destroyed and the file is decoded.
// In the update case the expected 113 is 100 plus A's 1 and 2 plus B's 10, so neither instance's
// updates were lost.
TEST_F(UserDefaultsTest, InstancesSharingAFileKeepEachOthersChanges) {
  using Op = SharingStep::Op;
  const std::vector<SharingCase> cases = {
      {"different keys both stay, and each write takes in what was there",
       {{"old", 1}},
       {{'A', Op::set, "a", 1}, {'A', Op::synchronize}, {'B', Op::set, "b", 2}, {'B', Op::synchronize}},
       {{"old", 1}, {"a", 1}, {"b", 2}},
       {{'B', {{"a", 1}, {"old", 1}}}, {'A', {{"a", 1}, {"old", 1}}}}},
      {"synchronize takes in what the other wrote",
       {},
       {{'A', Op::read, "x"}, {'B', Op::set, "x", 5}, {'B', Op::synchronize}, {'A', Op::synchronize}},
       {{"x", 5}},
       {{'A', {{"x", 5}}}}},
      {"a removal is not undone by the other's later write",
       {{"x", 1}},
       {{'A', Op::read, "x"},
        {'B', Op::read, "x"},
        {'A', Op::remove, "x"},
        {'A', Op::synchronize},
        {'B', Op::set, "y", 2},
        {'B', Op::synchronize}},
       {{"y", 2}},
       {{'A', {{"x", std::nullopt}}}, {'B', {{"x", std::nullopt}, {"y", 2}}}}},
      {"a key left unchanged takes the other's new value at the next write",
       {{"x", 1}},
       {{'A', Op::read, "x"},
        {'B', Op::set, "x", 5},
        {'B', Op::synchronize},
        {'A', Op::set, "z", 3},
        {'A', Op::synchronize}},
       {{"x", 5}, {"z", 3}},
       {{'A', {{"x", 5}, {"z", 3}}}}},
      {"a removal reaches a key the remover never saw",
       {},
       {{'A', Op::read, "x"},
        {'B', Op::set, "x", 1},
        {'B', Op::synchronize},
        {'A', Op::remove, "x"},
        {'A', Op::synchronize}},
       {},
       {{'A', {{"x", std::nullopt}}}}},
      {"updates of one key by both are merged, and one instance's updates compose",
       {{"k", 100}},
       {{'A', Op::read, "k"},
        {'B', Op::read, "k"},
        {'A', Op::add, "k", 1},
        {'A', Op::add, "k", 2},
        {'B', Op::add, "k", 10},
        {'A', Op::synchronize},
        {'B', Op::synchronize}},
       {{"k", 113}},
       {{'B', {{"k", 113}}}}},
      {"the later write of one key wins",
       {},
       {{'A', Op::set, "k", 1}, {'A', Op::synchronize}, {'B', Op::set, "k", 2}, {'B', Op::synchronize}},
       {{"k", 2}},
       {{'B', {{"k", 2}}}}},
  };
  for (const auto& sharing : cases) {
    SCOPED_TRACE(sharing.name);
    testing::TemporaryDirectory folder;
    auto file = folder.path() / "UserDefaults.json";
    // With nothing to seed, no instance writes, so such cases start with no file at all.
    if (!sharing.before.empty()) {
      UserDefaults seed(file);
      for (const auto& [key, value] : sharing.before) seed.set(value, key);
      ASSERT_TRUE(seed.synchronize());
    }
    std::map<char, std::unique_ptr<UserDefaults>> instances;
    instances['A'] = std::make_unique<UserDefaults>(file);
    instances['B'] = std::make_unique<UserDefaults>(file);
    for (const auto& step : sharing.steps) {
      auto& defaults = *instances.at(step.who);
      switch (step.op) {
        case Op::read: (void)defaults.value(step.key); break;  // loads the file as it is now
        case Op::set: defaults.set(step.value, step.key); break;
        case Op::remove: defaults.removeObject(step.key); break;
        case Op::add:
          // update receives the current value, or no value for a missing key. value_or(0) then
          // makes an integer 0, so adding 5 to a missing key gives 5.
          defaults.update(step.key, [added = step.value](const std::optional<DefaultsValue>& current) {
            return std::optional<DefaultsValue>(current.value_or(0).integer().value_or(0) + added);
          });
          break;
        case Op::synchronize: ASSERT_TRUE(defaults.synchronize()); break;
      }
    }
    for (const auto& [who, expected] : sharing.seen) {
      for (const auto& [key, value] : expected) {
        EXPECT_EQ(instances.at(who)->integer(key), value) << who << " holds " << key;
      }
    }
    instances.clear();  // both write whatever is still pending

    std::string why;
    // decodeDefaultsDocument gives a key-to-value map, or no value with the reason left in why.
    auto onDisk = decodeDefaultsDocument(readText(file), why);
    ASSERT_TRUE(onDisk.has_value()) << why;
    std::map<std::string, int> values;
    // A value that is not an integer becomes -1, so it shows up as a mismatch against after.
    for (const auto& [key, value] : *onDisk) values[key] = static_cast<int>(value.integer().value_or(-1));
    EXPECT_EQ(values, sharing.after);

    // The lock file is beside the defaults, private to the user, and the only other file.
    auto lock = file.string() + ".lock";
    struct stat status {};
    ASSERT_EQ(::stat(lock.c_str(), &status), 0) << lock;
    // 0077 masks the group and other permission bits, and none may be set on the lock file.
    EXPECT_EQ(status.st_mode & 0077, 0u);
    // Exactly two files must remain, the defaults and the lock, so no temporary or corrupt copies
    // are left over.
    EXPECT_EQ(filesStartingWith(folder.path(), "").size(), 2u);
  }
  EXPECT_TRUE(problems().empty());
}

// With the folder renamed away, the set and the removal cannot be written. Once the folder is back
// and another instance has written, the next synchronize must combine both sets of changes.
TEST_F(UserDefaultsTest, AFailedWriteKeepsItsChangesAndLaterMergesThemWithOthers) {
  auto folder = directory_.path() / "defaults";
  auto away = directory_.path() / "away";
  auto file = folder / "UserDefaults.json";
  std::filesystem::create_directory(folder);
  {
    UserDefaults seed(file);
    seed.set("to be removed", "doomed");
    ASSERT_TRUE(seed.synchronize());
  }
  UserDefaults first(file);
  ASSERT_TRUE(first.value("doomed").has_value());

  // Every write fails while the folder is away, then the other's and these changes all land,
  // in whichever order this one's background write and the other's write come.
  std::filesystem::rename(folder, away);
  // These changes are made after the instance has loaded "doomed", so the removal applies to a key
  // it has seen.
  first.set("mine", "first");
  first.removeObject("doomed");
  EXPECT_FALSE(first.synchronize());
  // The background write may already have succeeded here, before the other instance writes; the
  // checks below hold in either order.
  std::filesystem::rename(away, folder);
  {
    UserDefaults other(file);
    other.set("theirs", "second");
    ASSERT_TRUE(other.synchronize());
  }
  // The kept changes are merged with what the other instance wrote, so this instance now holds
  // "second" and the removal of "doomed" still stands.
  EXPECT_TRUE(first.synchronize());
  EXPECT_EQ(first.string("second"), "theirs");
  EXPECT_EQ(first.value("doomed"), std::nullopt);

  UserDefaults reread(file);
  EXPECT_EQ(reread.string("first"), "mine");
  EXPECT_EQ(reread.string("second"), "theirs");
  EXPECT_EQ(reread.value("doomed"), std::nullopt);
}

/// Holds the defaults' lock as another process would: its own open of "<file>.lock".
class HeldLock {
 public:
  // The lock file is opened separately with mode 0600 and O_CREAT. This gives its own open file
  // description, so its flock conflicts with the lock UserDefaults takes, as another process's
  // would.
  explicit HeldLock(const std::filesystem::path& file)
      : fd_(::open((file.string() + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
    // LOCK_EX blocks until the lock is free. held_ is true only if both the open and the flock
    // succeeded.
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return held_; }
  // Can be called more than once: exchange leaves fd_ at -1, so the destructor's call after a
  // manual release does nothing.
  void release() {
    held_ = false;
    if (fd_ >= 0) (void)::close(std::exchange(fd_, -1));  // closing releases the lock in any case
  }

 private:
  int fd_;
  bool held_ = false;
};

// The file is damaged and another holder has the lock. Loading, reading and setting must return
// without waiting, and neither set the damage aside nor write until the lock is free. The
// background write then merges what the other holder wrote.
TEST_F(UserDefaultsTest, WhileAnotherProcessHoldsTheLockOnlyWritesWaitForIt) {
  const std::string damage = "damaged while another process writes";
  writeText(file_, damage);
  HeldLock other(file_);
  ASSERT_TRUE(other.held());

  UserDefaults defaults(file_);
  // Loading, reading and changing return at once; if they waited, the lock is let go after the
  // deadline so that the test ends.
  auto host = std::async(std::launch::async, [&] {
    // The first read loads the damaged file and sees no "key".
    auto before = defaults.value("key");
    defaults.set("written later", "key");
    return before;
  });
  // The 10-second deadline only bounds a wait that should not happen at all.
  bool returned = host.wait_for(10s) == std::future_status::ready;
  // The future returned by std::async blocks in its destructor until the task ends, so the lock is
  // released first to let a blocked task finish.
  if (!returned) other.release();
  ASSERT_TRUE(returned) << "the host's thread waited for the lock";
  // A damaged file reads as empty.
  EXPECT_EQ(host.get(), std::nullopt);

  // Nothing is renamed or written while the other holds the lock: what it writes now must not be
  // mistaken for the damage.
  EXPECT_EQ(readText(file_), damage);
  // The damage is not set aside while the lock is held.
  EXPECT_TRUE(filesStartingWith(directory_.path(), "UserDefaults.json.corrupt-").empty());
  // Acting as the other holder, this writes a valid document before releasing the lock. That
  // document then replaces the damage.
  writeText(file_, R"({"version": 1, "values": {"theirs": {"type": "integer", "value": 7}}})");
  other.release();

  // The write waiting on the background queue goes ahead, over what the other wrote.
  ASSERT_TRUE(testing::waitUntil([&] {
    // Both conditions together show that the write which waited took in the other holder's
    // "theirs" instead of overwriting it.
    return UserDefaults(file_).string("key") == "written later" && defaults.integer("theirs") == 7;
  }));
  EXPECT_EQ(UserDefaults(file_).integer("theirs"), 7);
  // By the time the write went ahead, the damage had already been replaced, so nothing is set
  // aside and nothing is reported.
  EXPECT_TRUE(filesStartingWith(directory_.path(), "UserDefaults.json.corrupt-").empty());
  EXPECT_TRUE(problems().empty());
}

// The damage is found while the lock is held, so setting it aside waits for the background write
// after release. The copy and the problem report then appear without any further call.
TEST_F(UserDefaultsTest, ADamagedFileFoundWhileTheLockIsHeldIsSetAsideByTheNextWrite) {
  const std::string damage = "still damaged when the lock is free";
  writeText(file_, damage);
  HeldLock other(file_);
  ASSERT_TRUE(other.held());
  UserDefaults defaults(file_);
  // The damaged file still reads as empty while the lock is held.
  EXPECT_EQ(defaults.value("key"), std::nullopt);
  EXPECT_TRUE(filesStartingWith(directory_.path(), "UserDefaults.json.corrupt-").empty());
  other.release();

  ASSERT_TRUE(testing::waitUntil(
      [&] { return filesStartingWith(directory_.path(), "UserDefaults.json.corrupt-").size() == 1; }));
  // The copy holds the damaged text exactly as written.
  EXPECT_EQ(readText(filesStartingWith(directory_.path(), "UserDefaults.json.corrupt-").front()), damage);
  // The report is polled for because it comes from the background write.
  ASSERT_TRUE(testing::waitUntil([&] { return !problems().empty(); }));
  EXPECT_NE(problems().back().find("set aside"), std::string::npos) << problems().back();
}

TEST_F(UserDefaultsTest, RepeatedDamageKeepsOnlyTheTwoNewestCopies) {
  // Copies from an earlier day, and a file that only looks like one.
  writeText(directory_.path() / "UserDefaults.json.corrupt-20000101T000000Z", "old");
  // Of the two earlier copies, the one ending in "-2" counts as the newer. So round 0 keeps it
  // together with "damage 0" and deletes "old".
  writeText(directory_.path() / "UserDefaults.json.corrupt-20000101T000000Z-2", "older day, later");
  // Its name does not match the pattern of a set-aside copy, so it is never counted or deleted.
  const auto unrelated = directory_.path() / "UserDefaults.json.corrupt-notes.txt";
  writeText(unrelated, "kept");

  // Each round damages the file again and loads it once, so one copy is made and one problem is
  // reported per round.
  for (int round = 0; round < 5; ++round) {
    writeText(file_, "damage " + std::to_string(round));
    EXPECT_EQ(UserDefaults(file_).value("key"), std::nullopt);

    std::vector<std::string> kept;
    for (const auto& copy : filesStartingWith(directory_.path(), "UserDefaults.json.corrupt-")) {
      if (copy != unrelated) kept.push_back(readText(copy));
    }
    std::sort(kept.begin(), kept.end());
    // From round 1 on, the two kept copies are those of the previous round and the current one.
    // Sorting the contents makes the comparison independent of the order files are listed in.
    const std::vector<std::string> expected =
        round == 0 ? std::vector<std::string>{"damage 0", "older day, later"}
                   : std::vector<std::string>{"damage " + std::to_string(round - 1),
                                              "damage " + std::to_string(round)};
    EXPECT_EQ(kept, expected) << "round " << round;
  }
  EXPECT_EQ(readText(unrelated), "kept");
  // One report for each of the five rounds.
  EXPECT_EQ(problems().size(), 5u);
}

}  // namespace
}  // namespace pulsegram::platform
