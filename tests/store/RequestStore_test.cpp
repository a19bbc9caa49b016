/*
 * Tests `RequestStore`, the queue of stored requests, on the shared store of each test's
 * directory. The tests cover ordering by log time, the limit and count, and removal by idempotency
 * id, which removes every row with that id. They also cover discarding by row id, persistence
 * across a reopen, concurrent use, and keeping a buffer on its own store separate from the shared
 * one. `row` builds an unsaved row and `ids` reduces fetched rows to their ids for comparison.
 */
#include <atomic>
#include <set>
#include <thread>

#include "dispatch/RequestStore.h"
#include "platform/Uuid.h"
#include "store/StoreFixture.h"
#include "support/CapturedRemoteLog.h"
#include "support/Logging.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

// A fixed instant, so every ordering below depends only on the offsets added to it.
const platform::TimePoint tenOClock{std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 10h};

RequestRow row(std::string id, platform::TimePoint loggedAt, std::string archive = "archive") {
  // A rowId of 0 marks an unsaved row; stored rows come back with their own rowId, which the
  // reopen test reuses when comparing.
  return RequestRow{0, std::move(id), loggedAt, std::move(archive)};
}

std::vector<std::string> ids(const std::vector<RequestRow>& rows) {
  std::vector<std::string> result;
  for (const auto& stored : rows) result.push_back(stored.idempotencyId);
  return result;
}

using Ids = std::vector<std::string>;

class BufferTest : public StoreTest {
 protected:
  void TearDown() override {
    // Some tests turn on console logging; switching it off before the base teardown keeps it from
    // leaking into later tests.
    ConsoleLog::isConsoleLogEnabled = false;
    StoreTest::TearDown();
  }
  RequestStore buffer;  // on the shared store of this test's directory
};

TEST_F(BufferTest, QueuedRequestsComeOldestFirstThenInInsertionOrder) {
  ASSERT_TRUE(buffer.add(row("late", tenOClock + 1s), "logEvents").ok());
  ASSERT_TRUE(buffer.add(row("early", tenOClock), "logEvents").ok());
  ASSERT_TRUE(buffer.add(row("tie-1", tenOClock + 500ms), "logEvents").ok());
  ASSERT_TRUE(buffer.add(row("tie-2", tenOClock + 500ms), "logEvents").ok());
  ASSERT_TRUE(buffer.add(row("micro", tenOClock + 500ms + 1us), "logEvents").ok());

  // Rows are ordered by loggedAt, and ties keep insertion order ("tie-1" before "tie-2").
  // Microseconds count: "micro", 1µs after the ties, comes after them.
  EXPECT_EQ(ids(buffer.queuedRequests().value()), (Ids{"early", "tie-1", "tie-2", "micro", "late"}));
  // A limit takes the first rows of that same order.
  EXPECT_EQ(ids(buffer.queuedRequests(2).value()), (Ids{"early", "tie-1"}));
  EXPECT_EQ(buffer.count().value(), 5u);
}

TEST_F(BufferTest, RemoveDeletesEveryRowWithTheGivenIdsAndCountsThem) {
  ConsoleLog::isConsoleLogEnabled = true;
  testing::CapturedPrint print;
  ASSERT_TRUE(buffer.add(row("twice", tenOClock), "logEvents").ok());
  ASSERT_TRUE(buffer.add(row("twice", tenOClock + 1s), "logEvents").ok());
  ASSERT_TRUE(buffer.add(row("kept", tenOClock + 2s), "logEvents").ok());

  // An empty list removes nothing and returns 0, but it still logs its count line.
  EXPECT_EQ(buffer.remove({}).value(), 0u);
  // Both rows with the id "twice" go, while the unknown id adds nothing, so the count is 2.
  EXPECT_EQ(buffer.remove({"twice", "never-stored"}).value(), 2u);
  EXPECT_EQ(ids(buffer.queuedRequests().value()), (Ids{"kept"}));
  // Each add logs its endpoint name, each remove logs its count, and each fetch logs one loading
  // line.
  EXPECT_EQ(print.lines(), (std::vector<std::string>{
                               "Saving to core data:logEvents", "Saving to core data:logEvents",
                               "Saving to core data:logEvents", "Removed from core data count: 0",
                               "Removed from core data count: 2", "Loading requests from core data."}));
}

TEST_F(BufferTest, RemoveTakesMoreIdsThanSqliteTakesParameters) {
  std::vector<std::string> many;
  // 40,000 ids exceed SQLite's default limit of 32,766 host parameters per statement. Only the
  // last id is stored, so removal must reach past any first batch.
  for (int i = 0; i < 40'000; ++i) many.push_back("id-" + std::to_string(i));
  ASSERT_TRUE(buffer.add(row("id-39999", tenOClock), "logEvents").ok());
  ASSERT_TRUE(buffer.add(row("other", tenOClock), "logEvents").ok());

  EXPECT_EQ(buffer.remove(many).value(), 1u);
  EXPECT_EQ(ids(buffer.queuedRequests().value()), (Ids{"other"}));
}

TEST_F(BufferTest, RowsSurviveReopeningWithTheirOrderAndBytes) {
  // 13 bytes including a NUL and 0xff, which must come back unchanged.
  const std::string binary("\x00\x01 archive \xff", 13);
  ASSERT_TRUE(buffer.add(row("second", tenOClock + 1s, binary), "logEvents").ok());
  ASSERT_TRUE(buffer.add(row("first", tenOClock, "{}"), "logUserAttributes").ok());
  auto before = buffer.queuedRequests().value();

  Store::closeShared();  // the next operation opens the file afresh, as a new process would

  auto after = buffer.queuedRequests().value();
  // After the reopen, "first" still comes before "second" by loggedAt, even though it was added
  // later.
  EXPECT_EQ(after, before);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], (RequestRow{after[0].rowId, "first", tenOClock, "{}"}));
  EXPECT_EQ(after[1], (RequestRow{after[1].rowId, "second", tenOClock + 1s, binary}));
}

TEST_F(BufferTest, DiscardedRowsGoByRowIdWithARemoteLine) {
  testing::CapturedRemoteLog capture;
  ASSERT_TRUE(buffer.add(row("good-1", tenOClock, "ok:1"), "logEvents").ok());
  ASSERT_TRUE(buffer.add(row("bad", tenOClock + 1s, "garbage"), "logEvents").ok());
  ASSERT_TRUE(buffer.add(row("good-2", tenOClock + 2s, "ok:2"), "logEvents").ok());
  // A second "good-1" with bad bytes: removing by id would also take the good row.
  ASSERT_TRUE(buffer.add(row("good-1", tenOClock + 3s, "garbage"), "logEvents").ok());  // same id, bad bytes
  const auto rows = buffer.queuedRequests();
  ASSERT_TRUE(rows.ok());
  std::vector<std::int64_t> undecodable;
  for (const auto& stored : rows.value()) {
    if (!stored.request.starts_with("ok:")) undecodable.push_back(stored.rowId);
  }

  // Discarding by rowId removes only the two rows that are not "ok:" and leaves the good "good-1".
  auto discarded = buffer.discardRows(undecodable);

  ASSERT_TRUE(discarded.ok());
  EXPECT_EQ(discarded.value(), 2u);
  // Only the undecodable rows went, not the good row sharing an id with one of them.
  EXPECT_EQ(ids(buffer.queuedRequests().value()), (Ids{"good-1", "good-2"}));
  EXPECT_TRUE(capture.contains("Deleted 2 stored requests that could not be decoded."));
}

// Four threads each add 300 requests. At every i where i % 3 == 2, a thread removes its two
// pending ids and keeps the current one. Since 299 % 3 == 2, nothing is pending at the end, so
// each thread keeps 100 rows and 400 are expected in total.
TEST_F(BufferTest, ConcurrentAddsAndRemovesLoseAndDuplicateNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::vector<std::vector<std::string>> kept(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> pending;
      for (int i = 0; i < kPerThread; ++i) {
        auto id = platform::newUuidString();
        if (!buffer.add(row(id, platform::now()), "logEvents").ok()) ++failures;
        if (i % 3 == 2) {
          // Every third round removes the two previous requests and keeps this one.
          auto removed = buffer.remove(pending);
          // A removal must report exactly the pending rows; any other count means a row was lost
          // or duplicated by a concurrent thread.
          if (!removed.ok() || removed.value() != pending.size()) ++failures;
          pending.clear();
          kept[t].push_back(id);
        } else {
          pending.push_back(id);
        }
        if (!buffer.queuedRequests(50).ok()) ++failures;
      }
      kept[t].insert(kept[t].end(), pending.begin(), pending.end());
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  std::multiset<std::string> expected;
  for (const auto& list : kept) expected.insert(list.begin(), list.end());
  auto stored = ids(buffer.queuedRequests().value());
  EXPECT_EQ(std::multiset<std::string>(stored.begin(), stored.end()), expected);
  EXPECT_EQ(buffer.count().value(), expected.size());
}

TEST_F(BufferTest, ABufferOnItsOwnStoreIsIndependentOfTheSharedOne) {
  // A store on a different file: adding to it leaves the shared buffer empty.
  auto own = Store::open(directory.path() / "other" / "store.sqlite");
  RequestStore separate(own);
  ASSERT_TRUE(separate.add(row("own", tenOClock), "logEvents").ok());
  EXPECT_EQ(separate.count().value(), 1u);
  EXPECT_EQ(buffer.count().value(), 0u);
}

}  // namespace
}  // namespace pulsegram
