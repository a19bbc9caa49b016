// What `log` costs the calling thread through the C interface (pulsegram_c.h) beside the C++
// call, once the library is configured against the in-process collector: the same event with the
// same five parameters (text, integer, double, boolean, date) each way, each call timed on its
// own (median and 99th percentile as counters, microseconds). The C++ call is timed twice: with
// its parameters made once, and made at each call as a host writing them inline does; a C host
// keeps its array as it likes, so the C call is timed with one made once. What the C interface
// adds on its own, reading the arguments into the C++ call's, is timed apart.
//
// The Python binding's figure comes from bench/python_log.py (CMake target pulsegram_bench_python).
#include <pulsegram/Host.h>
#include <pulsegram/Pulsegram.h>
#include <pulsegram/pulsegram_c.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "collector/Collector.h"
#include "interface/CArguments.h"

namespace {

using namespace std::chrono;
using pulsegram::collector::Collector;

// 2022-01-31T12:30:00Z
constexpr std::int64_t kRenewalMs = 1643632200000;

std::filesystem::path freshDirectory() {
  auto pattern = (std::filesystem::temp_directory_path() / "pulsegram-bench-XXXXXX").string();
  return mkdtemp(pattern.data());
}

// One collector and one configured library for the whole program.
struct Road {
  Road() {
    namespace host = pulsegram::host;
    host::setDataDirectory(directory);
    host::setBundleInfo(
        {{"CFBundleIdentifier", "io.pulsegram.bench"}, {"CFBundleShortVersionString", "1.0"}});
    host::setPrintHandler([](std::string_view) {});
    auto base = collector.start() ? collector.baseUrl() : std::string();
    started = !base.empty() && host::setBaseURLs({base, base, base, base});
    if (started) {
      pulsegram::Pulsegram::shared()->configure("bench-app");
      pulsegram::flush(30s);
    }
  }
  static Collector::Options options() {
    Collector::Options options;
    options.record = Collector::RecordMode::countsOnly;
    options.threads = 16;
    return options;
  }
  std::filesystem::path directory = freshDirectory();
  Collector collector{options()};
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

pulsegram::Parameters fiveParameters() {
  // A date known only when the program runs, as a host's dates are (a constant would be typed
  // while compiling).
  std::int64_t renewalMs = kRenewalMs;
  benchmark::DoNotOptimize(renewalMs);
  return {
      {"plan", "gold"},
      {"seats", 3},
      {"price", 9.99},
      {"trial", true},
      {"renewal", sys_time<milliseconds>(milliseconds(renewalMs))},
  };
}

const std::vector<pulsegram_parameter>& fiveCParameters() {
  static const std::vector<pulsegram_parameter> parameters{
      pulsegram_parameter_of("plan", pulsegram_text_value("gold", 4)),
      pulsegram_parameter_of("seats", pulsegram_integer_value(3)),
      pulsegram_parameter_of("price", pulsegram_double_value(9.99)),
      pulsegram_parameter_of("trial", pulsegram_boolean_value(1)),
      pulsegram_parameter_of("renewal", pulsegram_date_value(kRenewalMs)),
  };
  return parameters;
}

// Times each call of `logOnce`, reports the median and the 99th percentile, and lets the backlog
// drain so that the next benchmark starts on a quiet machine.
template <class Log>
void timeEachCall(benchmark::State& state, Log logOnce) {
  if (!road().started) {
    state.SkipWithError("the collector did not start");
    return;
  }
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto begin = steady_clock::now();
    logOnce();
    const auto end = steady_clock::now();
    samples.push_back(duration<double, std::micro>(end - begin).count());
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
  }
  state.counters["drained"] = pulsegram::flush(300s) ? 1 : 0;
}

void BM_LogCppParametersMadeOnce(benchmark::State& state) {
  const auto parameters = fiveParameters();
  auto pulsegram = pulsegram::Pulsegram::shared();
  timeEachCall(state, [&] { pulsegram->log("purchase_completed", parameters); });
}

void BM_LogCppParametersMadeEachCall(benchmark::State& state) {
  timeEachCall(state, [&] { pulsegram::Pulsegram::shared()->log("purchase_completed", fiveParameters()); });
}

void BM_LogC(benchmark::State& state) {
  const auto& parameters = fiveCParameters();
  timeEachCall(state, [&] {
    pulsegram_log("purchase_completed", PULSEGRAM_NUL_TERMINATED, parameters.data(), parameters.size());
  });
}

// Interleaved, so that the machine's load at the moment weighs on each alike.
BENCHMARK(BM_LogCppParametersMadeOnce)->Iterations(100000)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_LogC)->Iterations(100000)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_LogCppParametersMadeEachCall)->Iterations(100000)->Repetitions(3)->UseRealTime();

// What the C interface does before the C++ call: the name and the five parameters read into
// the C++ call's arguments.
void BM_CArgumentsForLog(benchmark::State& state) {
  const auto& parameters = fiveCParameters();
  for (auto _ : state) {
    const auto name =
        pulsegram::cinterface::readText("purchase_completed", PULSEGRAM_NUL_TERMINATED).required();
    auto read = pulsegram::cinterface::readParameters(parameters.data(), parameters.size(),
                                                      pulsegram::cinterface::Admit::scalars);
    std::string event(*name);
    benchmark::DoNotOptimize(event);
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_CArgumentsForLog);

// The same for a C++ host that writes its parameters inline: the name and the five parameters
// made at each call.
void BM_CppArgumentsForLog(benchmark::State& state) {
  for (auto _ : state) {
    std::string event("purchase_completed");
    auto parameters = fiveParameters();
    benchmark::DoNotOptimize(event);
    benchmark::DoNotOptimize(parameters);
  }
}
BENCHMARK(BM_CppArgumentsForLog);

}  // namespace

BENCHMARK_MAIN();
