// Cost of the event path up to its dictionary form: typing five mixed parameters, making the
// event (UUID, clock) and rendering its dictionary, dates included.
#include <chrono>

#include <benchmark/benchmark.h>

#include "model/DateViewModel.h"
#include "model/Event.h"

namespace {

using namespace std::chrono;

// Built once on first call and shared by both event benchmarks, so their loops never pay for
// building the Parameters themselves.
const pulsegram::Parameters& fiveMixedParameters() {
  static const pulsegram::Parameters parameters{
      {"plan", "gold"},
      {"seats", 3},
      {"price", 9.99},
      {"trial", true},
      {"renewal", sys_days{2022y / January / 31} + 12h + 30min + 15s + 250ms},
  };
  return parameters;
}

void BM_EventWithFiveParametersToDictionary(benchmark::State& state) {
  const auto& parameters = fiveMixedParameters();
  for (auto _ : state) {
    auto event = pulsegram::Event::make("purchase_completed", parameters);
    // Handing the dictionary to DoNotOptimize keeps the compiler from dropping its rendering.
    benchmark::DoNotOptimize(event->params());
  }
}
BENCHMARK(BM_EventWithFiveParametersToDictionary);

void BM_EventWithFiveParametersToJsonText(benchmark::State& state) {
  const auto& parameters = fiveMixedParameters();
  for (auto _ : state) {
    auto event = pulsegram::Event::make("purchase_completed", parameters);
    // Differs from the benchmark above only by dump(), so the gap between the two is the cost of
    // writing the JSON text.
    benchmark::DoNotOptimize(event->params().dump());
  }
}
BENCHMARK(BM_EventWithFiveParametersToJsonText);

void BM_Iso8601Rendering(benchmark::State& state) {
  // Read once outside the loop, so the clock read is not timed.
  const auto date = system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(pulsegram::DateViewModel(date).isoString());
}
BENCHMARK(BM_Iso8601Rendering);

}  // namespace

BENCHMARK_MAIN();
