// Which answers deliver a queued request (deleted) and which fault it (kept, sent again).

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "queue/QueueFixture.h"
#include "support/TestCertificates.h"

namespace pulsegram::queuetest {
namespace {

TEST_F(QueueTest, EnqueuedRequestIsDeliveredOnceAndDeleted) {
  openQueue();
  enqueue({{"seq", 1}, {"event", "open"}});
  // deliveredCount waits both for the collector to receive the request and for the queue to go
  // idle, so the checks on stored rows that follow do not race the delete.
  ASSERT_TRUE(deliveredCount(1));
  EXPECT_EQ(storedRows(), 0u);
  EXPECT_EQ(queue_->storedCount(), 0u);
  auto requests = collector_->requests("logEvents");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json, (Json{{"seq", 1}, {"event", "open"}}));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Nothing is stored, so a tick sends nothing again.
  clock_->advance(RequestQueue::kTickInterval);
  EXPECT_TRUE(staysAt(1));
}

TEST_F(QueueTest, EnqueueFailsOnTheCallersThreadForParametersThatAreNotADictionary) {
  openQueue();
  TestTask task(Json::array({1, 2}));
  auto enqueued = queue_->enqueue(task, true);
  ASSERT_FALSE(enqueued.ok());
  EXPECT_EQ(enqueued.error(), ClientError::clientNotInitialized);
  // Waiting for idle shows that no later run stores or sends the rejected array body.
  EXPECT_TRUE(queue_->waitUntilIdle(10s));
  EXPECT_EQ(queue_->storedCount(), 0u);
  EXPECT_EQ(collector_->requestCount(), 0u);
}

// Text that isn't UTF-8 would make the body unwritable; it travels repaired instead of losing
// the request.
TEST_F(QueueTest, TextThatIsNotUtf8IsSentWithReplacementCharacters) {
  openQueue();
  // \xc3 starts a two-byte sequence, but \x28 is "(" and not a continuation byte, so only \xc3 is
  // invalid: it becomes U+FFFD (EF BF BD) and the "(" is kept.
  enqueue({{"seq", 1}, {"bad", std::string("a\xc3\x28z")}});
  ASSERT_TRUE(deliveredCount(1));
  auto requests = collector_->requests("logEvents");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ((*requests[0].json)["bad"], "a\xef\xbf\xbd(z");
  EXPECT_TRUE(remoteLog_->contains("Replaced text that is not UTF-8"));
}

TEST_F(QueueTest, OneFailureInABatchKeepsOnlyThatRequestUntilTheServerRecovers) {
  collector_->setResponder([](const collector::RecordedRequest& request) -> std::optional<Reply> {
    // Returning nullopt leaves every other request to the collector's normal success reply, so
    // only the body with seq 2 fails.
    if (request.json && request.json->value("seq", -1) == 2) return Reply::json({{"status", "ERROR"}}, 500);
    return std::nullopt;
  });
  openQueue();
  // storeSequence stores without starting a run, so the tick sends all five requests in one batch.
  storeSequence({0, 1, 2, 3, 4});
  clock_->advance(RequestQueue::kTickInterval);
  ASSERT_TRUE(deliveredCount(5));
  auto kept = storedRecords();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->params()["seq"], 2);

  collector_->resetReplies();
  clock_->advance(RequestQueue::kFirstBackoff);
  // Six requests means the five from the batch plus one retry of seq 2.
  ASSERT_TRUE(deliveredCount(6));
  EXPECT_EQ(storedRows(), 0u);
  auto arrived = arrivedSequence(*collector_);
  // The order of the first five is not checked, only that the retry comes last; sorting then
  // checks the whole set.
  EXPECT_EQ(arrived.back(), 2);
  std::sort(arrived.begin(), arrived.end());
  EXPECT_EQ(arrived, (std::vector<int>{0, 1, 2, 2, 3, 4}));
}

TEST_F(QueueTest, ClientErrorWithJsonBodyIsDeliveredAndLoggedRemotely) {
  // A 400 with a JSON body counts as delivered: the row is deleted rather than kept for a retry.
  collector_->setReply("logEvents", Reply::json({{"status", "INVALID"}, {"message", "unknown app"}}, 400));
  openQueue();
  auto id = enqueue({{"seq", 1}});
  ASSERT_TRUE(deliveredCount(1));
  EXPECT_EQ(storedRows(), 0u);
  EXPECT_TRUE(testing::waitUntil([&] {
    return remoteLog_->contains("refused request " + id + " with HTTP status 400") &&
           remoteLog_->contains("unknown app");
  }));
}

// Each of these answers (or the lack of one) leaves the request stored; once the server answers
// properly, the retry after the first back-off delivers it.
class FaultedAnswerTest;

// The arrange step runs after openQueue and before the request is enqueued, so it can set up a
// reply, an HTTP option or the base URLs.
struct FaultCase {
  const char* name;
  std::function<void(FaultedAnswerTest&)> arrange;
};

// Lets gtest print each case by its name.
void PrintTo(const FaultCase& value, std::ostream* stream) { *stream << value.name; }

class FaultedAnswerTest : public QueueTest, public ::testing::WithParamInterface<FaultCase> {
 public:
  // These accessors are public because the arrange lambdas are free functions and cannot reach the
  // fixture's protected members.
  Collector& collector() { return *collector_; }
  const ClosedPort& closedPort() const { return closedPort_; }

 protected:
  // Undoes every kind of arrangement at once: standing replies, the HTTP options changed by
  // TimeOut, and the base URLs moved by RefusedConnection.
  void restoreServer() {
    collector_->resetReplies();
    platform::HttpClient::shared().setOptions(savedOptions_);
    ASSERT_TRUE(setBaseURLs(allAt(collector_->baseUrl())));
  }

 private:
  ClosedPort closedPort_;
};

TEST_P(FaultedAnswerTest, KeepsTheRequestAndSendsItAgain) {
  openQueue();
  GetParam().arrange(*this);
  auto id = enqueue({{"seq", 7}});
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  auto kept = storedRecords();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->idempotencyId(), id);
  // Some faults never reach the collector (refused connection) and others reach it once, so the
  // expected count is taken relative to this one.
  auto before = collector_->requestCount();

  restoreServer();
  // The kept request is due again only after the first back-off on the manual clock.
  clock_->advance(RequestQueue::kFirstBackoff);
  ASSERT_TRUE(deliveredCount(before + 1));
  EXPECT_EQ(storedRows(), 0u);
  EXPECT_EQ(arrivedSequence(*collector_).back(), 7);
}

// Arranges a standing answer for the endpoint the tests send to.
std::function<void(FaultedAnswerTest&)> answering(Reply reply) {
  return [reply](FaultedAnswerTest& test) { test.collector().setReply("logEvents", reply); };
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FaultedAnswerTest,
    ::testing::Values(
        FaultCase{"HtmlPage", answering(Reply::text("<html><body>Maintenance</body></html>", "text/html"))},
        FaultCase{"HtmlErrorPage", answering(Reply::text("<html><body>Not Found</body></html>", "text/html", 404))},
        FaultCase{"BareJsonNumber", answering(Reply::json(42))},
        FaultCase{"BareJsonString", answering(Reply::json("SUCCESS"))},
        FaultCase{"EmptyBody", answering(Reply::text("", "application/json"))},
        FaultCase{"ServerError", answering(Reply::json({{"status", "ERROR"}}, 500))},
        FaultCase{"Unavailable", answering(Reply::json({{"status", "ERROR"}}, 503))},
        FaultCase{"RequestTimeout", answering(Reply::json(Json::object(), 408))},
        FaultCase{"TooManyRequests", answering(Reply::json(Json::object(), 429))},
        FaultCase{"TruncatedBody", answering(Reply::truncated())},
        FaultCase{"DroppedConnection", answering(Reply::dropped())},
        FaultCase{"RefusedConnection",
                  [](FaultedAnswerTest& test) {
                    // A port of 0 means the bind or getsockname call failed, so the case could not
                    // refuse anything.
                    ASSERT_NE(test.closedPort().port(), 0);
                    ASSERT_TRUE(setBaseURLs(allAt(test.closedPort().baseUrl())));
                  }},
        FaultCase{"TimeOut",
                  [](FaultedAnswerTest& test) {
                    auto options = platform::HttpClient::shared().options();
                    // With a 300 ms total timeout, the 20 s delayed success can never arrive in
                    // time, so the attempt fails. restoreServer puts the saved options back.
                    options.totalTimeout = 300ms;
                    platform::HttpClient::shared().setOptions(options);
                    test.collector().setReply("logEvents", Reply::success().withDelay(20s));
                  }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(QueueTest, PlainHttpToAnotherHostIsRefusedAndTheQueueKeepsItsCollector) {
  // Plain HTTP is refused for a named host and for a non-loopback address alike, while the
  // collector's loopback URL passes checkURL.
  EXPECT_FALSE(setBaseURLs(allAt("http://collector.example.org/sdk/v4/")));
  EXPECT_FALSE(setBaseURLs(allAt("http://10.0.0.1:8080/sdk/v4/")));
  EXPECT_FALSE(
      platform::HttpClient::checkURL("http://collector.example.org/sdk/v4/analytics/logevents").ok());
  EXPECT_TRUE(platform::HttpClient::checkURL(collector_->url("logEvents")).ok());
  openQueue();
  enqueue({{"seq", 1}});
  ASSERT_TRUE(deliveredCount(1));
  EXPECT_EQ(storedRows(), 0u);
}

TEST_F(QueueTest, HttpsDeliversWithTheCollectorsCertificateTrustedAndKeepsTheRequestWithout) {
  auto files = testing::writeSelfSignedCertificate(directory_.path(), "collector");
  Collector::Options options;
  options.certificateFile = files.certificate;
  options.keyFile = files.privateKey;
  startCollector(options);
  ASSERT_EQ(collector_->baseUrl().rfind("https://127.0.0.1:", 0), 0u);
  openQueue();

  enqueue({{"seq", 1}});
  // The collector's self-signed certificate is not yet trusted, so the connection fails before any
  // request is recorded. The remote log line marks that the attempt has ended.
  ASSERT_TRUE(
      testing::waitUntil([&] { return remoteLog_->contains("Service logEvents had an error."); }, 30s));
  ASSERT_TRUE(queue_->waitUntilIdle(30s));
  EXPECT_EQ(storedRows(), 1u);
  EXPECT_EQ(collector_->requestCount(), 0u);

  // Trusting the certificate file makes the retry succeed. TearDown resets the CA file to empty.
  platform::HttpClient::setCaFile(files.certificate.string());
  clock_->advance(RequestQueue::kFirstBackoff);
  ASSERT_TRUE(deliveredCount(1));
  EXPECT_EQ(storedRows(), 0u);
  EXPECT_EQ(arrivedSequence(*collector_), (std::vector<int>{1}));
}

}  // namespace
}  // namespace pulsegram::queuetest
