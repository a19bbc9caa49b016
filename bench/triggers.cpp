// What watching for trigger events costs the host's `log`: the manager's check of a name that is
// not watched (alone, and as part of the whole `log` path), against watch lists of 0, 10 and 100
// names. Allocations made on the logging thread are counted per call: the check itself must
// make none.
#include <pulsegram/Host.h>
#include <pulsegram/Pulsegram.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "collector/TriggerScenario.h"
#include "support/TestSupport.h"
#include "triggers/TriggerEventManager.h"

// The replaced operators below pair malloc with free; GCC can't see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

thread_local std::size_t tAllocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++tAllocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace std::chrono_literals;
using pulsegram::TriggerEventManager;

// One configured library for the whole program, posting to an in-process collector.
struct Library {
  pulsegram::testing::TemporaryDirectory directory;
  pulsegram::collector::Collector collector;
  bool ready = false;

  Library() {
    pulsegram::host::setDataDirectory(directory.path());
    pulsegram::host::setPrintHandler([](std::string_view) {});
    if (!collector.start()) return;
    auto base = collector.baseUrl();
    if (!pulsegram::host::setBaseURLs({base, base, base, base})) return;
    watch(0);
    pulsegram::Pulsegram::shared()->configure("bench-app");
    ready = true;
  }

  // Makes the server watch `count` names (none of them logged here) and waits for the lists.
  bool watch(std::size_t count) {
    auto survey = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) {
      survey.push_back({{"eventName", "watched_event_" + std::to_string(i)}, {"featureId", "s"}});
    }
    collector.setResponder(pulsegram::collector::TriggerScenario(
                               nlohmann::json{{"watchList", {{"surveyTriggerEvents", survey}}}})
                               .responder());
    if (!ready) return true;  // configuration fetches them
    pulsegram::host::applicationDidBecomeActive();
    return pulsegram::testing::waitUntil(
        [&] { return TriggerEventManager::shared().surveyTriggerEvents().size() == count; }, 20s);
  }
};

Library& library() {
  static auto* instance = new Library;
  return *instance;
}

bool prepare(benchmark::State& state) {
  auto& shared = library();
  if (!shared.ready || !shared.watch(static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError("the library could not be configured against the collector");
    return false;
  }
  return true;
}

void reportAllocations(benchmark::State& state, std::size_t allocations) {
  state.counters["allocations/call"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

void BM_CheckUnwatchedName(benchmark::State& state) {
  if (!prepare(state)) return;
  auto& manager = TriggerEventManager::shared();
  const std::string name = "screen_view";
  const auto before = tAllocations;
  for (auto _ : state) manager.handle(name);
  reportAllocations(state, tAllocations - before);
}
BENCHMARK(BM_CheckUnwatchedName)->Arg(0)->Arg(10)->Arg(100);

void BM_LogUnwatchedEvent(benchmark::State& state) {
  if (!prepare(state)) return;
  auto pulsegram = pulsegram::Pulsegram::shared();
  const pulsegram::Parameters parameters{{"screen", "home"}, {"load_ms", 182}, {"cached", true}};
  const auto before = tAllocations;
  for (auto _ : state) pulsegram->log("screen_view", parameters);
  reportAllocations(state, tAllocations - before);
}
BENCHMARK(BM_LogUnwatchedEvent)->Arg(0)->Arg(10)->Arg(100)->Iterations(100000);

}  // namespace

BENCHMARK_MAIN();
