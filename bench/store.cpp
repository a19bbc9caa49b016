// Throughput of the request buffer on a real store file: the queue's add-then-remove cycle, and
// draining a large backlog in limited batches, oldest first.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>

#include "dispatch/RequestStore.h"
#include "platform/AppSupport.h"
#include "platform/Uuid.h"
#include "store/ClientRecordView.h"
#include "store/ClientRow.h"
#include "store/Store.h"
#include "store/UnitOfWork.h"
#include "support/TestSupport.h"

namespace {

using namespace pulsegram;

// About the size of an archived log-events request.
const std::string kArchive(600, 'a');

// Peak resident set size of the whole process so far, which Linux reports in kilobytes; since it
// is a high-water mark, a difference between two readings shows only growth beyond the earlier
// peak.
long maxResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Each iteration adds one row under a fresh id and removes it again, so the store is empty at the
// start of every iteration; the rate counts both steps, so 1,000 iterations report 2,000
// operations.
void BM_BufferAddThenRemove(benchmark::State& state) {
  testing::TemporaryDirectory directory;
  RequestStore buffer(Store::open(directory.path() / "SQLite" / "Pulsegram-SQLite.sqlite"));
  for (auto _ : state) {
    auto id = platform::newUuidString();
    if (!buffer.add(RequestRow{0, id, platform::now(), kArchive}, "logEvents").ok()) {
      state.SkipWithError("add failed");
    }
    if (!buffer.remove({id}).ok()) state.SkipWithError("remove failed");
  }
  state.counters["operations/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 2), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BufferAddThenRemove)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The store is rebuilt for every iteration while timing is paused, so each timed drain starts from
// exactly `backlog` rows.
void BM_BufferDrain(benchmark::State& state) {
  const auto backlog = static_cast<std::size_t>(state.range(0));
  const auto batch = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    testing::TemporaryDirectory directory;
    auto store = Store::open(directory.path() / "SQLite" / "Pulsegram-SQLite.sqlite");
    // Filled in modest transactions so that the fill itself doesn't set the peak memory mark.
    auto start = platform::now();
    // With a backlog of 50,000 this runs 50 transactions of 1,000 rows; std::min clips the last
    // chunk when the backlog is not a multiple of 1,000.
    for (std::size_t i = 0; i < backlog; i += 1000) {
      UnitOfWork context(store);
      for (std::size_t j = i; j < std::min(backlog, i + 1000); ++j) {
        // Created times rise by one millisecond per row, so insertion order and age order agree.
        context.insert(
            RequestRow{0, platform::newUuidString(), start + std::chrono::milliseconds(j), kArchive});
      }
      if (!context.save().ok()) state.SkipWithError("fill failed");
    }
    RequestStore buffer(store);
    // Read after the fill, so the counter reflects what the drain adds.
    const long residentBefore = maxResidentKilobytes();
    state.ResumeTiming();

    std::size_t drained = 0;
    for (;;) {
      auto rows = buffer.queuedRequests(batch);
      if (!rows.ok()) {
        state.SkipWithError("fetch failed");
        break;
      }
      // An empty fetch ends the drain: 50,000 rows in batches of 100 take 500 rounds plus one
      // empty fetch.
      if (rows.value().empty()) break;
      std::vector<std::string> ids;
      for (const auto& row : rows.value()) ids.push_back(row.idempotencyId);
      auto removed = buffer.remove(ids);
      if (!removed.ok()) {
        state.SkipWithError("remove failed");
        break;
      }
      drained += removed.value();
    }

    state.PauseTiming();
    // Counts what remove reports rather than the ids asked for, so rows removed twice or not at
    // all show up here.
    if (drained != backlog) state.SkipWithError("lost or extra rows");
    state.counters["peak RSS growth kB"] = static_cast<double>(maxResidentKilobytes() - residentBefore);
    store.reset();
    state.ResumeTiming();
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * backlog), benchmark::Counter::kIsRate);
}
// Fixed at two iterations because each one refills 50,000 rows.
BENCHMARK(BM_BufferDrain)->Args({50'000, 100})->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_ClientAccessorRead(benchmark::State& state) {
  testing::TemporaryDirectory directory;
  platform::setApplicationSupportDirectory(directory.path());
  Store::closeShared();
  if (!ClientRow::initializeWith("bench-app")) state.SkipWithError("could not store the client");
  for (auto _ : state) benchmark::DoNotOptimize(ClientRecordView::shared().client());
  // Closed while the temporary directory still exists, before it goes at scope end.
  Store::closeShared();
  platform::setApplicationSupportDirectory({});
}
BENCHMARK(BM_ClientAccessorRead);

}  // namespace

BENCHMARK_MAIN();
