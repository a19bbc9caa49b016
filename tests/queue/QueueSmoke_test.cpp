/*
 * Checks end to end that requests put on the queue reach an in-process collector over HTTP and
 * leave nothing behind in the store. The test uses a temporary support directory, points all four
 * base URLs at the collector, and opens a SQLite file there before creating the queue over a
 * worker and a store-backed buffer. The collector must see all 250 bodies, and the queue must then
 * go idle with nothing stored.
 */
#include <gtest/gtest.h>

#include "collector/Collector.h"
#include "dispatch/RESTfulAPIService.h"
#include "dispatch/VxSQS.h"
#include "platform/AppSupport.h"
#include "platform/Uuid.h"
#include "store/Store.h"
#include "support/TestSupport.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;

struct SimpleTask final : VxSQSTask {
  explicit SimpleTask(nlohmann::json body)
      : body_(std::move(body)), time_(platform::now()), id_(platform::newUuidString()) {}
  RESTfulAPIService api() const override { return RESTfulAPIService::logEvents; }
  const nlohmann::json& params() const override { return body_; }
  platform::TimePoint loggedAtTime() const override { return time_; }
  const std::string& idempotencyId() const override { return id_; }
  nlohmann::json body_;
  platform::TimePoint time_;
  std::string id_;
};

TEST(QueueSmokeTest, EnqueuedRequestIsDeliveredAndDeleted) {
  testing::TemporaryDirectory directory;
  platform::setApplicationSupportDirectory(directory.path());
  collector::Collector collector;
  ASSERT_TRUE(collector.start());
  auto base = collector.baseUrl();
  ASSERT_TRUE(setBaseURLs({base, base, base, base}));
  auto store = Store::open(directory.path() / "queue.sqlite");
  auto queue = VxSQS::create(std::make_shared<VxRESTfulWorker>(),
                             std::make_shared<VxRequestStoreAndForwardBuffer>(store));
  for (int i = 0; i < 250; ++i) ASSERT_FALSE(queue->enqueue(SimpleTask(nlohmann::json{{"n", i}}), true));
  // The collector count is reached before the queue has deleted the last rows, so the test also
  // waits for idle before checking the stored count.
  ASSERT_TRUE(collector.waitForRequests("logEvents", 250, 20s));
  ASSERT_TRUE(queue->waitUntilIdle(10s));
  EXPECT_EQ(queue->storedCount(), 0u);
  EXPECT_EQ(collector.requestCount(), 250u);
}

}  // namespace
}  // namespace pulsegram
