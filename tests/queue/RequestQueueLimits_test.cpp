// What bounds the queue: the cap on stored requests, the cap on requests held in memory, and
// never sending a delivered request again while its row can't be deleted.

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "queue/QueueFixture.h"

// SQL here names the tables as stored (DBRequestBuffer, ...): every store written so far keeps
// those names.

namespace pulsegram::queuetest {
namespace {

std::uint64_t storedBytes(RequestStore& buffer) {
  auto sizes = buffer.sizes();
  EXPECT_TRUE(sizes);
  std::uint64_t total = 0;
  if (!sizes) return total;
  for (const auto& [rowId, bytes] : sizes.value()) total += static_cast<std::uint64_t>(bytes);
  return total;
}

TEST_F(QueueTest, TheOldestStoredRequestsGoOnceTheCapIsReachedAndTheRemoteLogSaysHowMany) {
  collector_->setDefaultReply(Reply::json({{"status", "ERROR"}}, 503));
  openQueue();
  constexpr std::uint64_t kLimit = 64 * 1024;
  queue_->setStorageLimit(kLimit);
  // About 2 KiB each: 100 of them are three times the cap.
  std::vector<int> seqs(100);
  std::iota(seqs.begin(), seqs.end(), 0);
  for (int seq : seqs) enqueue({{"seq", seq}, {"padding", std::string(2000, 'x')}}, false, timeOf(seq));
  ASSERT_TRUE(queue_->intake().waitUntilConsumed(std::chrono::steady_clock::now() + 30s));
  EXPECT_LE(storedBytes(*buffer_), kLimit);
  EXPECT_TRUE(remoteLog_->contains("oldest stored requests"));
  // What is kept is the newest.
  auto kept = storedRecords();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back()->params()["seq"], 99);
  EXPECT_GT(kept.front()->params()["seq"].get<int>(), 0);

  collector_->resetReplies();
  clock_->advance(RequestQueue::kTickInterval);
  ASSERT_TRUE(deliveredCount(kept.size()));
  EXPECT_EQ(storedRows(), 0u);
}

// The store refuses inserts: requests are held in memory, but not without bound.
TEST_F(QueueTest, RequestsHeldInMemoryAreCappedTooAndTheDropIsReported) {
  collector_->setDefaultReply(Reply::json({{"status", "ERROR"}}, 503));
  openQueue();
  ASSERT_TRUE(store_->executeForTesting(
      "CREATE TRIGGER refuse BEFORE INSERT ON DBRequestBuffer BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  const std::string megabyte(1024 * 1024, 'm');
  for (int seq = 0; seq < 12; ++seq) enqueue({{"seq", seq}, {"padding", megabyte}}, false, timeOf(seq));
  ASSERT_TRUE(queue_->intake().waitUntilConsumed(std::chrono::steady_clock::now() + 30s));
  EXPECT_LE(queue_->storedCount() * megabyte.size(), RequestQueue::kUnsavedLimit);
  EXPECT_GT(queue_->storedCount(), 0u);
  EXPECT_TRUE(testing::waitUntil([&] { return remoteLog_->contains("oldest requests held in memory"); }));

  // Held in memory, they are still sent.
  const auto kept = queue_->storedCount();
  collector_->resetReplies();
  clock_->advance(RequestQueue::kTickInterval);
  ASSERT_TRUE(collector_->waitForRequests(kept, 30s));
  EXPECT_TRUE(testing::waitUntil([&] { return queue_->storedCount() == 0; }));
}

// Deletes fail (as on a full disk): a delivered request is remembered and never sent again, and
// goes from the store once deletes work again.
TEST_F(QueueTest, ADeliveredRequestIsNeverSentAgainWhileItsRowCannotBeDeleted) {
  openQueue();
  ASSERT_TRUE(store_->executeForTesting(
      "CREATE TRIGGER keep BEFORE DELETE ON DBRequestBuffer BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  storeSequence({0, 1, 2});
  clock_->advance(RequestQueue::kTickInterval);
  ASSERT_TRUE(deliveredCount(3));
  EXPECT_EQ(storedRows(), 3u);
  EXPECT_EQ(queue_->storedCount(), 0u);  // delivered, if not yet deleted
  EXPECT_TRUE(testing::waitUntil([&] { return remoteLog_->contains("Could not delete"); }));
  // Ticks and new requests: the three never go again.
  for (int tick = 0; tick < 3; ++tick) {
    clock_->advance(RequestQueue::kTickInterval);
    EXPECT_TRUE(staysAt(3));
  }
  enqueue({{"seq", 3}});
  ASSERT_TRUE(deliveredCount(4));
  auto arrived = arrivedSequence(*collector_);
  std::sort(arrived.begin(), arrived.end());
  EXPECT_EQ(arrived, (std::vector<int>{0, 1, 2, 3}));

  ASSERT_TRUE(store_->executeForTesting("DROP TRIGGER keep;"));
  clock_->advance(RequestQueue::kTickInterval);
  EXPECT_TRUE(testing::waitUntil([&] { return storedRows() == 0; }));
  EXPECT_TRUE(staysAt(4));
}

}  // namespace
}  // namespace pulsegram::queuetest
