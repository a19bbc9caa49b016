// The whole road, measured from the host's side: what `log` costs the calling thread once the
// library is configured, how long 100,000 events take to reach the server (the in-process
// collector) exactly once each, and what `configure` costs.
//
// Each benchmark works in a data directory of its own under the system's temporary directory.
// The log benchmark calls access() on two made-up paths around its measured loop, so that a
// system-call trace (strace -f -e trace=%file,%network,%desc) shows what the calling thread did
// in between.
#include <pulsegram/Host.h>
#include <pulsegram/Pulsegram.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "collector/Collector.h"
#include "platform/AppSupport.h"
#include "platform/UserDefaults.h"
#include "store/Store.h"

namespace {

using namespace std::chrono;
using pulsegram::collector::Collector;

std::filesystem::path freshDirectory() {
  auto pattern = (std::filesystem::temp_directory_path() / "pulsegram-bench-XXXXXX").string();
  return mkdtemp(pattern.data());
}

// Counts the events arriving at the collector by their ids, without keeping whole bodies.
class EventCounter {
 public:
  void observe(std::string_view body) {
    static constexpr std::string_view kKey = "\"eventId\":\"";
    std::lock_guard lock(mutex_);
    for (auto at = body.find(kKey); at != std::string_view::npos; at = body.find(kKey, at)) {
      at += kKey.size();
      auto id = body.substr(at, 36);
      if (!ids_.emplace(id).second) ++duplicates_;
      ++total_;
    }
  }
  std::size_t total() const {
    std::lock_guard lock(mutex_);
    return total_;
  }
  std::size_t distinct() const {
    std::lock_guard lock(mutex_);
    return ids_.size();
  }
  std::size_t duplicates() const {
    std::lock_guard lock(mutex_);
    return duplicates_;
  }

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::unordered_set<std::string> ids_;
  std::size_t total_ = 0;
  std::size_t duplicates_ = 0;
};

// One collector and one configured library for the whole benchmark program: the library's
// objects live as long as the process.
struct Road {
  Road() {
    namespace host = pulsegram::host;
    host::setDataDirectory(directory);
    host::setBundleInfo(
        {{"CFBundleIdentifier", "io.pulsegram.bench"}, {"CFBundleShortVersionString", "1.0"}});
    host::setPrintHandler([](std::string_view) {});
    auto base = collector.start() ? collector.baseUrl() : std::string();
    started = !base.empty() && host::setBaseURLs({base, base, base, base});
  }
  static Collector::Options options(EventCounter& counter) {
    Collector::Options options;
    options.record = Collector::RecordMode::countsOnly;
    options.threads = 16;
    options.observer = [&counter](const pulsegram::collector::RecordedRequest& request, const auto&) {
      if (request.endpoint == "logEvents") counter.observe(request.body);
    };
    return options;
  }
  std::filesystem::path directory = freshDirectory();
  EventCounter counter;
  Collector collector{options(counter)};
  bool started = false;
};

Road& road() {
  static auto* instance = [] {
    auto* made = new Road;
    // The library keeps working in it until the end, so it goes only at exit.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(road().directory, ignored);
    });
    return made;
  }();
  return *instance;
}

const pulsegram::Parameters& fiveParameters() {
  static const pulsegram::Parameters parameters{
      {"plan", "gold"},
      {"seats", 3},
      {"price", 9.99},
      {"trial", true},
      {"renewal", sys_days{2022y / January / 31} + 12h + 30min},
  };
  return parameters;
}

bool configured = false;
void configureOnce() {
  if (configured) return;
  pulsegram::Pulsegram::shared()->configure("bench-app");
  pulsegram::flush(30s);
  configured = true;
}

// The host thread's cost of one `log` with five parameters, each call timed on its own; the
// median and the 99th percentile are reported as counters (microseconds).
void BM_LogFiveParameters(benchmark::State& state) {
  if (!road().started) {
    state.SkipWithError("the collector did not start");
    return;
  }
  configureOnce();
  auto pulsegram = pulsegram::Pulsegram::shared();
  const auto& parameters = fiveParameters();
  std::vector<double> samples;
  samples.reserve(1 << 20);
  access("/pulsegram-bench-log-loop-begin", F_OK);
  for (auto _ : state) {
    const auto begin = steady_clock::now();
    pulsegram->log("purchase_completed", parameters);
    const auto end = steady_clock::now();
    samples.push_back(duration<double, std::micro>(end - begin).count());
  }
  access("/pulsegram-bench-log-loop-end", F_OK);
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p90_us"] = samples[samples.size() * 9 / 10];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
  }
  // Let the backlog drain so that the next benchmark starts on a quiet machine.
  state.counters["drained"] = pulsegram::flush(300s) ? 1 : 0;
}
BENCHMARK(BM_LogFiveParameters)->Iterations(100000)->Repetitions(3)->UseRealTime();

// From the first `log` of 100,000 (a tight loop on one thread) until the collector has
// received every one of them; fails unless each arrived exactly once.
void BM_Deliver100kEvents(benchmark::State& state) {
  constexpr std::size_t kEvents = 100000;
  if (!road().started) {
    state.SkipWithError("the collector did not start");
    return;
  }
  configureOnce();
  auto pulsegram = pulsegram::Pulsegram::shared();
  for (auto _ : state) {
    const auto before = road().counter.total();
    const auto distinctBefore = road().counter.distinct();
    const auto requestsBefore = road().collector.requestCount("logEvents");
    const auto begin = steady_clock::now();
    for (std::size_t i = 0; i < kEvents; ++i) pulsegram->log("bulk", {{"i", static_cast<int64_t>(i)}});
    const auto logged = steady_clock::now();
    const bool flushed = pulsegram::flush(600s);
    const auto end = steady_clock::now();
    state.SetIterationTime(duration<double>(end - begin).count());
    const auto arrived = road().counter.total() - before;
    const auto distinct = road().counter.distinct() - distinctBefore;
    state.counters["logging_s"] = duration<double>(logged - begin).count();
    state.counters["events_per_s"] = static_cast<double>(kEvents) / duration<double>(end - begin).count();
    state.counters["requests"] =
        static_cast<double>(road().collector.requestCount("logEvents") - requestsBefore);
    state.counters["arrived"] = static_cast<double>(arrived);
    if (!flushed || arrived != kEvents || distinct != kEvents) {
      state.SkipWithError("not every event arrived exactly once");
      return;
    }
  }
}
BENCHMARK(BM_Deliver100kEvents)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// `configure` on a fresh installation: each iteration gets a new data directory (store, user
// defaults and keychain files are made anew), as a first launch does.
void BM_ConfigureFreshInstallation(benchmark::State& state) {
  if (!road().started) {
    state.SkipWithError("the collector did not start");
    return;
  }
  std::vector<std::filesystem::path> directories;
  for (auto _ : state) {
    state.PauseTiming();
    pulsegram::flush(30s);
    directories.push_back(freshDirectory());
    pulsegram::host::setDataDirectory(directories.back());
    pulsegram::Store::closeShared();
    pulsegram::platform::UserDefaults::resetStandard();
    state.ResumeTiming();
    pulsegram::Pulsegram::shared()->configure("bench-app");
  }
  pulsegram::flush(30s);
  configured = false;
  pulsegram::host::setDataDirectory(road().directory);
  pulsegram::Store::closeShared();
  pulsegram::platform::UserDefaults::resetStandard();
  std::error_code ignored;
  for (const auto& directory : directories) std::filesystem::remove_all(directory, ignored);
}
BENCHMARK(BM_ConfigureFreshInstallation)->Iterations(20)->Unit(benchmark::kMillisecond);

// `configure` again on an installation that is configured already (a later launch).
void BM_ConfigureConfiguredInstallation(benchmark::State& state) {
  if (!road().started) {
    state.SkipWithError("the collector did not start");
    return;
  }
  configureOnce();
  for (auto _ : state) {
    state.PauseTiming();
    pulsegram::flush(30s);
    state.ResumeTiming();
    pulsegram::Pulsegram::shared()->configure("bench-app");
  }
  pulsegram::flush(30s);
}
BENCHMARK(BM_ConfigureConfiguredInstallation)->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
