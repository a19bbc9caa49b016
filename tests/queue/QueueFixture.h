#pragma once

// Shared by the queue's tests: a queue over a real SQLite file in a temporary directory that
// sends over loopback HTTP to an in-process collector, with the library's clock held by hand.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/Collector.h"
#include "dispatch/RequestQueue.h"
#include "dispatch/ServerEndpoint.h"
#include "platform/AppSupport.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/Uuid.h"
#include "store/Store.h"
#include "support/CapturedRemoteLog.h"
#include "support/TestSupport.h"

namespace pulsegram::queuetest {

using namespace std::chrono_literals;
using collector::Collector;
using collector::Reply;
using Json = nlohmann::json;

/// A request kind for tests: any endpoint, any body, and a chosen time when the order matters.
class TestTask final : public QueuedRequest {
 public:
  explicit TestTask(Json params, std::optional<platform::TimePoint> loggedAt = std::nullopt,
                    ServerEndpoint api = ServerEndpoint::logEvents)
      : api_(api),
        params_(std::move(params)),
        loggedAt_(loggedAt.value_or(platform::now())),
        id_(platform::newUuidString()) {}
  ServerEndpoint api() const override { return api_; }
  const Json& params() const override { return params_; }
  platform::TimePoint loggedAtTime() const override { return loggedAt_; }
  const std::string& idempotencyId() const override { return id_; }

 private:
  ServerEndpoint api_;
  Json params_;
  platform::TimePoint loggedAt_;
  std::string id_;
};

inline BaseURLs allAt(const std::string& base) { return {base, base, base, base}; }

/// A loopback TCP port that is bound but never listens: connecting to it is refused at once.
class ClosedPort {
 public:
  ClosedPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (socket_ >= 0 && ::bind(socket_, generic, length) == 0 &&
        ::getsockname(socket_, generic, &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~ClosedPort() {
    if (socket_ >= 0) ::close(socket_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sdk/v4/"; }

 private:
  int socket_;
  int port_ = 0;
};

/// Holds server threads until opened (or until a generous deadline, so a failing test ends).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;  // guards open_
  std::condition_variable changed_;
  bool open_ = false;
};

/// The "seq" numbers of the bodies the collector received, in the order they arrived.
inline std::vector<int> arrivedSequence(const Collector& collector) {
  std::vector<int> sequence;
  for (const auto& request : collector.requests()) {
    auto body = Json::parse(request.body, nullptr, false);
    sequence.push_back(body.is_object() && body.contains("seq") ? body["seq"].get<int>() : -1);
  }
  return sequence;
}

/// The real worker, noting the "seq" number of each request in the order it is sent.
class SendRecordingWorker final : public DeliveryWorker {
 public:
  platform::Task<DeliveryOutcome> send(FrozenRequest::Pointer request) override {
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(request->params().value("seq", -1));
    }
    return worker_.send(std::move(request));
  }
  std::vector<int> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  HttpDeliveryWorker worker_;
  mutable std::mutex mutex_;  // guards sent_
  std::vector<int> sent_;
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<platform::ManualClock>();
    platform::setClock(clock_);
    platform::setApplicationSupportDirectory(directory_.path());
    remoteLog_ = std::make_unique<testing::CapturedRemoteLog>();
    savedOptions_ = platform::HttpClient::shared().options();
    startCollector();
  }

  void TearDown() override {
    closeQueue();
    collector_.reset();
    resetBaseURLs();
    platform::HttpClient::shared().setOptions(savedOptions_);
    platform::HttpClient::setCaFile("");
    remoteLog_.reset();
    platform::setClock(nullptr);
  }

  /// Replaces the collector and points every base URL at it.
  void startCollector(Collector::Options options = {}) {
    collector_.reset();
    collector_ = std::make_unique<Collector>(std::move(options));
    ASSERT_TRUE(collector_->start());
    ASSERT_TRUE(setBaseURLs(allAt(collector_->baseUrl())));
  }

  /// Opens the store at the library's path under the temporary directory and a queue over it.
  void openQueue() {
    store_ = Store::open(Store::SQLiteFileURL());
    buffer_ = std::make_shared<RequestStore>(store_);
    worker_ = std::make_shared<SendRecordingWorker>();
    queue_ = RequestQueue::create(worker_, buffer_);
  }

  /// Lets the queue finish what it is doing and waits until nothing of it is left running, so no
  /// late run reaches whatever the next test installs.
  void closeQueue() {
    if (!queue_) return;
    std::weak_ptr<RequestQueue> weak = queue_;
    // A test whose server holds an answer leaves a request on the wire: the queue goes all the same.
    (void)queue_->waitUntilIdle(10s);
    queue_.reset();
    EXPECT_TRUE(testing::waitUntil([&] { return weak.expired(); }, 20s));
  }

  /// Enqueues a body with "seq"; returns the request's identity.
  std::string enqueue(Json params, bool executeNow = true,
                      std::optional<platform::TimePoint> loggedAt = std::nullopt) {
    TestTask task(std::move(params), loggedAt);
    EXPECT_TRUE(queue_->enqueue(task, executeNow).ok());
    return task.idempotencyId();
  }

  /// Stores requests with these "seq" numbers, each logged `seq` milliseconds after a fixed
  /// moment well before the clock's "now", without starting a run; waits until they are stored.
  void storeSequence(const std::vector<int>& seqs, std::size_t alreadyStored = 0) {
    for (int seq : seqs) enqueue({{"seq", seq}}, false, timeOf(seq));
    ASSERT_TRUE(testing::waitUntil([&] { return storedRows() == alreadyStored + seqs.size(); }, 20s));
  }

  /// A time well before the clock's "now", ordered by `seq`.
  platform::TimePoint timeOf(int seq) const { return epoch_ + std::chrono::milliseconds(seq); }

  /// Rows in the store file (requests only held in memory excluded).
  std::size_t storedRows() const {
    auto count = store_->count<RequestRow>();
    return count ? count.value() : 0;
  }

  /// The records in the store, oldest first.
  std::vector<FrozenRequest::Pointer> storedRecords() const {
    std::vector<FrozenRequest::Pointer> records;
    auto rows = buffer_->queuedRequests();
    if (!rows) return records;
    for (const auto& row : rows.value()) {
      if (auto record = FrozenRequest::decode(row.request)) records.push_back(*record);
    }
    return records;
  }

  /// True when the collector received no more than `count` requests within `window` (real
  /// time): the check that something does not happen before a deadline on the manual clock.
  bool staysAt(std::size_t count, std::chrono::milliseconds window = 300ms) const {
    return !testing::waitUntil([&] { return collector_->requestCount() > count; }, window);
  }

  /// Waits until the collector has `count` requests and their answers have been dealt with.
  ::testing::AssertionResult deliveredCount(std::size_t count) const {
    if (!collector_->waitForRequests(count, 30s)) {
      return ::testing::AssertionFailure()
             << "the collector received " << collector_->requestCount() << " requests, not " << count;
    }
    if (!queue_->waitUntilIdle(30s)) return ::testing::AssertionFailure() << "the queue never went idle";
    return ::testing::AssertionSuccess();
  }

  testing::TemporaryDirectory directory_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::unique_ptr<testing::CapturedRemoteLog> remoteLog_;
  platform::HttpOptions savedOptions_;
  std::unique_ptr<Collector> collector_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<RequestStore> buffer_;
  std::shared_ptr<SendRecordingWorker> worker_;
  std::shared_ptr<RequestQueue> queue_;
  platform::TimePoint epoch_ = platform::TimePoint{std::chrono::seconds{1'500'000'000}};
};

}  // namespace pulsegram::queuetest
