// The request queue end to end, over a real store file and loopback HTTP to the collector:
// what `enqueue` costs its caller, how many requests per second reach the server, and how much
// memory draining a large stored backlog takes (peak resident set, VmHWM).
//
// Run a Release build: pulsegram_bench_queue [--benchmark_filter=...]; each benchmark reports the
// median of its repetitions. The drain runs first and measures from a reset of the process's
// high-water mark, so its peak belongs to the drain (with the collector in the same process).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/Collector.h"
#include "dispatch/RequestQueue.h"
#include "dispatch/ServerEndpoint.h"
#include "platform/AppSupport.h"
#include "platform/Uuid.h"
#include "store/Store.h"
#include "store/UnitOfWork.h"
#include "support/Logging.h"
#include "support/TestSupport.h"

namespace {

using namespace pulsegram;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class BenchTask final : public QueuedRequest {
 public:
  BenchTask(Json params, platform::TimePoint loggedAt)
      : params_(std::move(params)), loggedAt_(loggedAt), id_(platform::newUuidString()) {}
  ServerEndpoint api() const override { return ServerEndpoint::logEvents; }
  const Json& params() const override { return params_; }
  platform::TimePoint loggedAtTime() const override { return loggedAt_; }
  const std::string& idempotencyId() const override { return id_; }

 private:
  Json params_;
  platform::TimePoint loggedAt_;
  std::string id_;
};

// A log-events body of about 1 KB as compact JSON, numbered by "seq".
Json body(int seq) {
  Json events = Json::array();
  for (int i = 0; i < 6; ++i) {
    events.push_back({{"name", "screen_view_" + std::to_string(i)},
                      {"time", "2024-05-01T12:00:0" + std::to_string(i) + ".000Z"},
                      {"attributes", {{"screen", "Settings"}, {"duration", 12.5 + i}, {"first", i == 0}}},
                      {"sessionId", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"}});
  }
  return {{"events", std::move(events)}, {"seq", seq}, {"userId", "bench-user"}};
}

int seqOf(const std::string& text) {
  auto at = text.find("\"seq\":");
  if (at == std::string::npos) return -1;
  int seq = -1;
  std::from_chars(text.data() + at + 6, text.data() + text.size(), seq);
  return seq;
}

long statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::string_view(field).size(), nullptr, 10);
  }
  return -1;
}

// Starts the high-water mark of the resident set afresh (Linux: "5" to clear_refs), after
// handing back to the system what earlier work in this process freed but the allocator kept.
bool resetPeakResident() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// A queue on a fresh store file that sends to a collector on loopback.
class Harness {
 public:
  explicit Harness(collector::Collector::Options options = {}) {
    platform::setApplicationSupportDirectory(directory_.path());
    RemoteLog::sharedInstance().setSink([](const std::string&) {});
    options.record = collector::Collector::RecordMode::countsOnly;
    collector_ = std::make_unique<collector::Collector>(std::move(options));
    ok_ = collector_->start();
    auto base = collector_->baseUrl();
    ok_ = ok_ && setBaseURLs({base, base, base, base});
    store_ = Store::open(Store::SQLiteFileURL());
  }

  void openQueue() {
    queue_ =
        RequestQueue::create(std::make_shared<HttpDeliveryWorker>(), std::make_shared<RequestStore>(store_));
  }

  ~Harness() {
    if (queue_) {
      std::weak_ptr<RequestQueue> weak = queue_;
      if (!queue_->waitUntilIdle(60s)) std::fprintf(stderr, "the queue did not settle within a minute\n");
      queue_.reset();
      for (int i = 0; i < 5000 && !weak.expired(); ++i) std::this_thread::sleep_for(2ms);
    }
    collector_.reset();
    resetBaseURLs();
    RemoteLog::sharedInstance().setSink(nullptr);
  }

  /// Waits until `count` requests arrived and the queue has nothing left to send.
  bool delivered(std::size_t count, std::chrono::seconds timeout = 600s) {
    return collector_->waitForRequests(count, timeout) && queue_->waitUntilIdle(timeout) &&
           queue_->storedCount() == 0;
  }

  bool ok() const { return ok_; }
  collector::Collector& collector() { return *collector_; }
  const std::shared_ptr<Store>& store() { return store_; }
  RequestQueue& queue() { return *queue_; }

 private:
  testing::TemporaryDirectory directory_;
  std::unique_ptr<collector::Collector> collector_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<RequestQueue> queue_;
  bool ok_ = false;
};

// A stored backlog (left by an earlier process) drained by a new queue: every request
// delivered exactly in runs of the oldest 100, with the peak resident set of the whole process.
void BM_DrainStoredBacklog(benchmark::State& state) {
  const auto backlog = static_cast<int>(state.range(0));
  double peakMiB = 0;
  double baseMiB = 0;
  std::string failure;
  for (auto _ : state) {
    state.PauseTiming();
    struct Order {
      std::mutex mutex;  // guards both fields
      long arrivals = 0;
      long outOfRun = 0;  // arrivals whose request belongs to another run than its position's
    };
    auto order = std::make_shared<Order>();
    collector::Collector::Options options;
    options.observer = [order](const collector::RecordedRequest& request, const collector::Reply&) {
      int seq = seqOf(request.body);
      std::lock_guard lock(order->mutex);
      if (seq / 100 != order->arrivals / 100) ++order->outOfRun;
      ++order->arrivals;
    };
    auto harness = std::make_unique<Harness>(options);
    const auto start = platform::now() - std::chrono::hours(1);
    for (int from = 0; from < backlog; from += 1000) {
      UnitOfWork context(harness->store());
      for (int seq = from; seq < std::min(backlog, from + 1000); ++seq) {
        auto made = FrozenRequest::make(BenchTask(body(seq), start + std::chrono::milliseconds(seq)));
        const auto& record = std::get<FrozenRequest::Pointer>(made);
        context.insert(RequestRow{0, record->idempotencyId(), record->loggedAtTime(), record->encode()});
      }
      if (!context.save()) failure = "fill failed";
    }
    harness->openQueue();
    if (!harness->ok()) failure = "collector did not start";
    if (!resetPeakResident()) failure = "cannot reset the peak resident set";
    baseMiB = std::max(baseMiB, static_cast<double>(statusKilobytes("VmRSS:")) / 1024.0);
    state.ResumeTiming();

    // The newest request starts the first run; the backlog goes before it.
    if (!harness->queue().enqueue(BenchTask(body(backlog), platform::now()), true))
      failure = "enqueue failed";
    if (!harness->delivered(static_cast<std::size_t>(backlog) + 1)) failure = "backlog not drained";

    state.PauseTiming();
    peakMiB = std::max(peakMiB, static_cast<double>(statusKilobytes("VmHWM:")) / 1024.0);
    {
      std::lock_guard lock(order->mutex);
      if (order->arrivals != backlog + 1) failure = "a request was lost or sent twice";
      if (order->outOfRun != 0) failure = "a run did not take the oldest requests";
    }
    harness.reset();
    state.ResumeTiming();
  }
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  state.counters["peak RSS MiB"] = peakMiB;
  state.counters["RSS at start MiB"] = baseMiB;
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations() * (backlog + 1)),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrainStoredBacklog)
    ->Arg(50'000)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What the caller of `enqueue` pays for a 1 KB body: the record is made (JSON written) on its
// thread; storing and sending happen on the queue's threads.
void BM_EnqueueCallerCost(benchmark::State& state) {
  Harness harness;
  harness.openQueue();
  if (!harness.ok()) {
    state.SkipWithError("collector did not start");
    return;
  }
  std::vector<BenchTask> tasks;
  tasks.reserve(static_cast<std::size_t>(state.max_iterations));
  for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i) {
    tasks.emplace_back(body(static_cast<int>(i)), platform::now());
  }
  std::size_t next = 0;
  for (auto _ : state) {
    if (!harness.queue().enqueue(tasks[next++], true)) state.SkipWithError("enqueue failed");
  }
  // After the timed loop: not part of the caller's cost.
  if (!harness.delivered(next)) state.SkipWithError("not every request was delivered");
  state.counters["body bytes"] = static_cast<double>(body(0).dump().size());
}
BENCHMARK(BM_EnqueueCallerCost)
    ->Iterations(2000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// Requests per second from the first enqueue to the last delivery (deleted from the store).
void BM_EndToEndDelivery(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  std::string failure;
  for (auto _ : state) {
    state.PauseTiming();
    auto harness = std::make_unique<Harness>();
    harness->openQueue();
    std::vector<BenchTask> tasks;
    for (int i = 0; i < count; ++i) tasks.emplace_back(body(i), platform::now());
    state.ResumeTiming();

    for (const auto& task : tasks) {
      if (!harness->queue().enqueue(task, true)) failure = "enqueue failed";
    }
    if (!harness->ok()) failure = "collector did not start";
    if (!harness->delivered(static_cast<std::size_t>(count))) failure = "not every request was delivered";

    state.PauseTiming();
    harness.reset();
    state.ResumeTiming();
  }
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EndToEndDelivery)
    ->Arg(5000)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
