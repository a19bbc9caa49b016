// When requests go out: back-off after faults, Retry-After, the window of requests in flight.

#include <gtest/gtest.h>

#include <numeric>
#include <ostream>
#include <random>
#include <string>

#include "queue/QueueFixture.h"

namespace pulsegram::queuetest {
namespace {

class BackoffTest : public QueueTest {
 protected:
  // Advances the clock to just short of `wait` and checks that no retry comes, then past it and
  // checks that one does and that its run has ended.
  void expectRetryAfter(platform::Duration wait) {
    auto before = collector_->requestCount();
    clock_->advance(wait - 10ms);
    EXPECT_TRUE(staysAt(before)) << "retried before " << std::chrono::duration<double>(wait).count() << " s";
    clock_->advance(10ms);
    ASSERT_TRUE(deliveredCount(before + 1))
        << "no retry at " << std::chrono::duration<double>(wait).count() << " s";
  }
};

TEST_F(BackoffTest, WaitDoublesWhileRunsFailAndStartsOverAfterACleanRun) {
  collector_->setReply("logEvents", Reply::json({{"status", "ERROR"}}, 500));
  openQueue();
  enqueue({{"seq", 1}});
  ASSERT_TRUE(deliveredCount(1));
  for (auto wait : {1s, 2s, 4s, 8s}) expectRetryAfter(wait);
  EXPECT_EQ(storedRows(), 1u);

  collector_->resetReplies();
  expectRetryAfter(16s);
  EXPECT_EQ(storedRows(), 0u);

  // The clean run reset the back-off: a new failure waits 1 s again, not 32 s.
  collector_->setReply("logEvents", Reply::json({{"status", "ERROR"}}, 500));
  enqueue({{"seq", 2}});
  ASSERT_TRUE(deliveredCount(7));
  expectRetryAfter(1s);
  collector_->resetReplies();
  expectRetryAfter(2s);
  EXPECT_EQ(storedRows(), 0u);
}

TEST_F(BackoffTest, EnqueueingDuringTheBackoffDoesNotCutItShort) {
  collector_->setReply("logEvents", Reply::json({{"status", "ERROR"}}, 503));
  openQueue();
  enqueue({{"seq", 1}});
  ASSERT_TRUE(deliveredCount(1));
  clock_->advance(500ms);
  enqueue({{"seq", 2}});
  ASSERT_TRUE(testing::waitUntil([&] { return storedRows() == 2; }));
  EXPECT_TRUE(staysAt(1));
  collector_->resetReplies();
  clock_->advance(500ms);
  ASSERT_TRUE(deliveredCount(3));
  EXPECT_EQ(storedRows(), 0u);
}

struct RetryAfterCase {
  const char* name;
  int status;
  const char* header;
  platform::Duration expectedWait;
};

void PrintTo(const RetryAfterCase& value, std::ostream* stream) { *stream << value.name; }

class RetryAfterTest : public BackoffTest, public ::testing::WithParamInterface<RetryAfterCase> {};

TEST_P(RetryAfterTest, IsHonouredUpToTheTick) {
  const auto& param = GetParam();
  collector_->queueReply("logEvents",
                         Reply::json({{"status", "BUSY"}}, param.status).withRetryAfter(param.header));
  openQueue();
  enqueue({{"seq", 1}});
  ASSERT_TRUE(deliveredCount(1));
  expectRetryAfter(param.expectedWait);
  EXPECT_EQ(storedRows(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RetryAfterTest,
    ::testing::Values(RetryAfterCase{"Unavailable30s", 503, "30", 30s},
                      RetryAfterCase{"TooManyRequests5s", 429, "5", 5s},
                      RetryAfterCase{"ShorterThanTheBackoff", 503, "0", 1s},
                      RetryAfterCase{"CappedAtTheTick", 429, "3600", RequestQueue::kTickInterval},
                      RetryAfterCase{"NotANumber", 503, "soon", 1s},
                      RetryAfterCase{"Huge", 503, "9223372036854775807", RequestQueue::kTickInterval},
                      RetryAfterCase{"Negative", 429, "-30", 1s},
                      // The test clock starts at 2020-09-13T12:26:40Z.
                      RetryAfterCase{"HttpDate45sAhead", 503, "Sun, 13 Sep 2020 12:27:25 GMT", 45s},
                      RetryAfterCase{"HttpDateInThePast", 503, "Sun, 13 Sep 2020 12:00:00 GMT", 1s},
                      RetryAfterCase{"HttpDateFarAhead", 429, "Mon, 14 Sep 2020 12:00:00 GMT",
                                     RequestQueue::kTickInterval}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// One answer that doesn't come holds up nothing else: what is enqueued meanwhile goes out,
// and is deleted, while it hangs.
TEST_F(QueueTest, ARequestWhoseAnswerHangsHoldsUpNothingElse) {
  // Shared with the responder: the server thread leaves the gate after the test has seen the
  // answer arrive, so the gate must not live on this stack.
  auto firstAnswer = std::make_shared<Gate>();
  collector_->setResponder([firstAnswer](const collector::RecordedRequest& request) -> std::optional<Reply> {
    if (request.json && request.json->value("seq", -1) == 0) firstAnswer->pass();
    return std::nullopt;
  });
  openQueue();
  enqueue({{"seq", 0}});
  ASSERT_TRUE(collector_->waitForRequests(1, 10s));
  for (int seq = 1; seq <= 20; ++seq) enqueue({{"seq", seq}});
  // The clock never moves: no tick, no back-off wake.
  EXPECT_TRUE(collector_->waitForRequests(21, 10s));
  EXPECT_TRUE(testing::waitUntil([&] { return storedRows() == 1; }));

  firstAnswer->open();
  ASSERT_TRUE(deliveredCount(21));
  EXPECT_EQ(storedRows(), 0u);
  EXPECT_EQ(collector_->requestCount(), 21u);
}

TEST_F(QueueTest, RequestEnqueuedWithoutExecuteNowWaitsForTheTick) {
  openQueue();
  enqueue({{"seq", 0}}, false);
  ASSERT_TRUE(testing::waitUntil([&] { return storedRows() == 1; }));
  clock_->advance(RequestQueue::kTickInterval - 1s);
  EXPECT_TRUE(staysAt(0));
  clock_->advance(1s);
  ASSERT_TRUE(deliveredCount(1));
  EXPECT_EQ(storedRows(), 0u);
}

// A backlog goes out oldest first, each answer making room for the next request, with no more
// than 8 requests on the wire at once.
TEST_F(QueueTest, BacklogDrainsOldestFirstWithAtMostEightInFlight) {
  struct Wire {
    std::mutex mutex;  // guards both counts
    std::condition_variable changed;
    int inFlight = 0;
    int most = 0;
  };
  auto wire = std::make_shared<Wire>();
  Collector::Options options;
  options.threads = 32;  // room for more connections than the worker may open
  startCollector(options);
  collector_->setResponder([wire](const collector::RecordedRequest&) -> std::optional<Reply> {
    std::unique_lock lock(wire->mutex);
    wire->most = std::max(wire->most, ++wire->inFlight);
    wire->changed.notify_all();
    // Hold each answer until the window is full (or briefly, at the end of the backlog).
    wire->changed.wait_for(lock, 50ms, [&] { return wire->inFlight >= 8; });
    --wire->inFlight;
    return std::nullopt;
  });
  openQueue();

  constexpr int kCount = 250;
  std::vector<int> seqs(kCount);
  std::iota(seqs.begin(), seqs.end(), 0);
  std::shuffle(seqs.begin(), seqs.end(), std::mt19937(7));  // storage order isn't age order
  storeSequence(seqs);
  clock_->advance(RequestQueue::kTickInterval);
  ASSERT_TRUE(deliveredCount(kCount));
  EXPECT_EQ(storedRows(), 0u);

  // Sent in age order (the clock moved only once); with 8 on the wire, request i leaves after at
  // least i - 7 others have been answered.
  std::vector<int> oldestFirst(kCount);
  std::iota(oldestFirst.begin(), oldestFirst.end(), 0);
  EXPECT_EQ(worker_->sent(), oldestFirst);
  auto arrived = arrivedSequence(*collector_);
  ASSERT_EQ(arrived.size(), static_cast<std::size_t>(kCount));
  for (std::size_t k = 0; k < arrived.size(); ++k) {
    EXPECT_LE(arrived[k], static_cast<int>(k + 7)) << "at arrival " << k;
  }
  std::lock_guard lock(wire->mutex);
  EXPECT_LE(wire->most, 8);
  EXPECT_GE(wire->most, 2) << "requests were sent one at a time";
}

}  // namespace
}  // namespace pulsegram::queuetest
