// Several processes of one application on one store file: each started at the same instant as
// the others, creating a fresh store, or meeting the same damaged file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "store/RequestRow.h"
#include "store/Store.h"
#include "store/StoreChild.h"
#include "store/StoreFiles.h"
#include "store/UnitOfWork.h"
#include "store/UserRow.h"
#include "support/CapturedRemoteLog.h"
#include "support/TestSupport.h"

// SQL names the tables as stored (DBRequestBuffer, DBUser): every store written so far keeps
// those names.

namespace pulsegram {
namespace {

using testing::querySeparately;

/// The idempotency id of the request a child inserts.
constexpr const char* kChildRequestVariable = "PULSEGRAM_STORE_CHILD_REQUEST";
/// "1": the child opens the store before the start line and reads it after; otherwise it opens
/// the store after the start line.
constexpr const char* kChildOpensEarlyVariable = "PULSEGRAM_STORE_CHILD_OPENS_EARLY";

/// A child's exit status: kChildDone with a bit for each thing that went wrong or was reported.
enum ChildFact : int {
  kNotPersistent = 1,
  kReadFailed = 2,
  kSaveFailed = 4,
  kReportedCouldNotBeOpened = 8,
  kReportedDamage = 16,
  kReportedOther = 32,
  kStartLineBroken = 64,
  kChildDone = 128,
};

std::string describeChild(int status) {
  if (status < 0) return "killed";
  if ((status & kChildDone) == 0) return "failed before reporting (status " + std::to_string(status) + ")";
  std::string facts;
  for (auto [bit, text] : {std::pair{kNotPersistent, "in memory"},
                           {kReadFailed, "read failed"},
                           {kSaveFailed, "save failed"},
                           {kReportedCouldNotBeOpened, "said could not be opened"},
                           {kReportedDamage, "said was unreadable"},
                           {kReportedOther, "said something else"},
                           {kStartLineBroken, "start line broken"}}) {
    if (status & bit) facts.append(facts.empty() ? "" : ", ").append(text);
  }
  return facts.empty() ? "persistent, nothing reported" : facts;
}

// Run by the tests below in a child process: opens the store at the parent's file (before or
// after the start line), inserts one request, closes the store and exits with what happened.
TEST(StoreChild, OpenTheStoreAndInsertARequest) {
  PULSEGRAM_STORE_CHILD_ONLY();
  auto requestId = testing::environmentValue(kChildRequestVariable);
  ASSERT_TRUE(requestId);
  const bool opensEarly = testing::environmentValue(kChildOpensEarlyVariable) == "1";
  testing::CapturedRemoteLog capture;  // the sink is called on the logging thread: lines arrive at once
  int facts = kChildDone;
  std::shared_ptr<Store> store;
  if (opensEarly) store = Store::open(*childStoreFile);
  if (!testing::waitAtStartLine()) facts |= kStartLineBroken;
  if (opensEarly) {
    if (!store->count<UserRow>().ok()) facts |= kReadFailed;
  } else {
    store = Store::open(*childStoreFile);
  }
  {
    UnitOfWork context(store);
    context.insert(RequestRow{0, *requestId, platform::now(), "from " + *requestId});
    if (!context.save().ok()) facts |= kSaveFailed;
  }
  if (!store->isPersistent()) facts |= kNotPersistent;
  store.reset();  // closed as a process ends, while the others may still be using the file
  for (const auto& line : capture.lines()) {
    if (line.find("could not be opened") != std::string::npos) {
      facts |= kReportedCouldNotBeOpened;
    } else if (line.find("was unreadable") != std::string::npos) {
      facts |= kReportedDamage;
    } else {
      facts |= kReportedOther;
    }
  }
  // The status is the report: gtest's own would say only passed or failed.
  (void)std::fflush(nullptr);  // output for the log only
  std::_Exit(facts);
}

std::string childRequestId(int child) { return "child-" + std::to_string(child); }

/// Starts `children` children on `file`, lets them go at once, and returns their exit statuses.
std::vector<int> runAtOnce(const std::filesystem::path& file, int children, bool opensEarly) {
  testing::ChildRound round;
  for (int child = 0; child < children; ++child) {
    EXPECT_TRUE(round.start("StoreChild.OpenTheStoreAndInsertARequest",
                            {{testing::kStoreChildFileVariable, file.string()},
                             {kChildRequestVariable, childRequestId(child)},
                             {kChildOpensEarlyVariable, opensEarly ? "1" : "0"}}))
        << "child " << child << " did not start";
  }
  EXPECT_TRUE(round.release()) << "the children did not all reach the start line";
  return round.exitStatuses();
}

/// The idempotency ids of the requests in the store file, read as another process would.
std::multiset<std::string> storedRequestIds(const std::filesystem::path& file) {
  auto rows = querySeparately(file, "SELECT idempotencyId FROM DBRequestBuffer");
  EXPECT_TRUE(rows) << "the store file could not be read";
  return rows ? std::multiset<std::string>(rows->begin(), rows->end()) : std::multiset<std::string>{};
}

/// The damaged files moved aside next to `file` (side files not counted).
std::size_t copiesMovedAside(const std::filesystem::path& file) {
  std::size_t copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    auto name = entry.path().filename().string();
    if (!name.starts_with(file.filename().string() + ".corrupt-")) continue;
    if (!name.ends_with("-wal") && !name.ends_with("-shm") && !name.ends_with("-journal")) ++copies;
  }
  return copies;
}

std::filesystem::path roundFile(const testing::TemporaryDirectory& directory, int round) {
  // Neither the directories nor the file exist yet: making them is raced too.
  return directory.path() / ("round-" + std::to_string(round)) / "SQLite" / "Pulsegram-SQLite.sqlite";
}

class ProcessesOpeningAtOnceTest : public ::testing::TestWithParam<int> {};

TEST_P(ProcessesOpeningAtOnceTest, EachKeepsTheNewStoreOnDiskWithEveryRow) {
  constexpr int kRounds = 30;
  const int children = GetParam();
  testing::TemporaryDirectory directory;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto file = roundFile(directory, round);

    auto statuses = runAtOnce(file, children, false);

    std::multiset<std::string> expected;
    for (int child = 0; child < children; ++child) {
      EXPECT_EQ(statuses.at(child), kChildDone)
          << "child " << child << ": " << describeChild(statuses.at(child));
      expected.insert(childRequestId(child));
    }
    EXPECT_EQ(storedRequestIds(file), expected);
    EXPECT_EQ(querySeparately(file, "PRAGMA user_version"),
              std::vector<std::string>{std::to_string(Store::migrations().back().version)});
    EXPECT_EQ(querySeparately(file, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(copiesMovedAside(file), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Store, ProcessesOpeningAtOnceTest, ::testing::Values(2, 4),
                         [](const auto& testInfo) { return std::to_string(testInfo.param) + "Processes"; });

struct SharedDamage {
  const char* name;
  bool opensEarly;  // the children open the store before the start line and meet the damage in use
  // Leaves a damaged store at the path; returns the idempotency ids its readable rows hold.
  std::multiset<std::string> (*make)(const std::filesystem::path& file);

  friend void PrintTo(const SharedDamage& damage, std::ostream* out) { *out << damage.name; }
};

class ProcessesMeetingDamageAtOnceTest : public ::testing::TestWithParam<SharedDamage> {};

TEST_P(ProcessesMeetingDamageAtOnceTest, OneMovesTheFileAsideAndEveryRowIsKeptOnce) {
  constexpr int kRounds = 10;
  constexpr int kChildren = 4;
  testing::TemporaryDirectory directory;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto file = roundFile(directory, round);
    auto expected = GetParam().make(file);

    auto statuses = runAtOnce(file, kChildren, GetParam().opensEarly);

    int reportedDamage = 0;
    for (int child = 0; child < kChildren; ++child) {
      EXPECT_EQ(statuses.at(child) & ~kReportedDamage, kChildDone)
          << "child " << child << ": " << describeChild(statuses.at(child));
      reportedDamage += (statuses.at(child) & kReportedDamage) ? 1 : 0;
      expected.insert(childRequestId(child));
    }
    EXPECT_EQ(reportedDamage, 1);
    EXPECT_EQ(copiesMovedAside(file), 1u);
    EXPECT_EQ(storedRequestIds(file), expected);
  }
}

std::multiset<std::string> notADatabase(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  FILE* out = std::fopen(file.c_str(), "wb");
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return {};
  const std::string garbage(8192, 'x');
  EXPECT_EQ(std::fwrite(garbage.data(), 1, garbage.size(), out), garbage.size());
  EXPECT_EQ(std::fclose(out), 0);
  return {};
}

std::multiset<std::string> damagedUserPages(const std::filesystem::path& file) {
  std::multiset<std::string> kept;
  {
    auto store = Store::open(file);
    UnitOfWork context(store);
    for (int i = 0; i < 5; ++i) {
      context.insert(RequestRow{0, "ID-" + std::to_string(i), platform::now(), std::string(400, 'r')});
      kept.insert("ID-" + std::to_string(i));
    }
    context.insert(UserRow{0, UserRow::guestLoginMechanism, "user"});
    EXPECT_TRUE(context.save().ok());
  }  // closed: the WAL is copied into the file
  auto userPages = testing::pagesOf(file, "DBUser", "leaf");
  EXPECT_FALSE(userPages.empty());
  testing::damagePages(file, userPages);
  return kept;
}

INSTANTIATE_TEST_SUITE_P(Store, ProcessesMeetingDamageAtOnceTest,
                         ::testing::Values(SharedDamage{"NotADatabaseMetWhenOpening", false, notADatabase},
                                           SharedDamage{"DamagedPagesMetInUse", true, damagedUserPages}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace pulsegram
