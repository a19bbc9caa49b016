// The road at scale, from the host's side. Each scenario runs in a process of its own, so that
// its peak resident memory (getrusage) is its own; run without arguments, the program runs every
// scenario that way and prints their figures. Run with a scenario's name, it runs just that one.
//
//   log-cost      the calling thread's cost of `log` with five typed values, 200,000 calls
//   deliver-10k   10,000 events logged in a tight loop: until the last is at the server, requests,
//                 CPU, peak RSS
//   deliver-100k  the same with 100,000
//   deliver-200k  the same with 200,000
//   offline-1m    1,000,000 events logged while the server is down: until they are all stored,
//                 peak RSS and what is on disk
//   processes-1   10,000 events logged by one process of an application (the baseline of the next)
//   processes-2   10,000 events logged by each of two processes on one data directory at once:
//                 each one's `log` cost, and from the first `log` to the last event at the server
//
// The server is the development collector on loopback, in a process of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pulsegram/Host.h>
#include <pulsegram/Pulsegram.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "collector/Collector.h"
#include "dispatch/RequestQueue.h"
#include "platform/AppSupport.h"

extern char** environ;

namespace {

using namespace std::chrono;
using pulsegram::collector::Collector;

const char* const kScenarios[] = {"log-cost",   "deliver-10k", "deliver-100k", "deliver-200k",
                                  "offline-1m", "processes-1", "processes-2"};

void report(const char* name, double value, const char* unit) {
  std::printf("%s: %.3f %s\n", name, value, unit);
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

std::uintmax_t bytesUnder(const std::filesystem::path& directory) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) total += it->file_size(error);
  }
  return total;
}

// What arrived at the collector, kept in memory shared with the collector's process: how many
// distinct events, duplicates, requests, the largest request, and when the last event arrived
// (CLOCK_MONOTONIC, the same clock in both processes).
struct SharedFigures {
  std::atomic<std::uint64_t> distinct{0};
  std::atomic<std::uint64_t> duplicates{0};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> mostEvents{0};
  std::atomic<std::uint64_t> largestBody{0};
  std::atomic<std::int64_t> lastEventNanoseconds{0};
  std::atomic<int> port{0};
  std::atomic<bool> stop{false};
};

void raise(std::atomic<std::uint64_t>& value, std::uint64_t candidate) {
  auto seen = value.load();
  while (candidate > seen && !value.compare_exchange_weak(seen, candidate)) {
  }
}

// The collector runs in a process of its own, so that the library's process holds the
// library's memory only.
void runCollector(SharedFigures& figures) {
  std::mutex mutex;  // guards ids
  std::unordered_set<std::string> ids;
  Collector::Options options;
  options.record = Collector::RecordMode::countsOnly;
  options.threads = 16;
  options.observer = [&](const pulsegram::collector::RecordedRequest& request, const auto&) {
    if (request.endpoint != "logEvents") return;
    static constexpr std::string_view kKey = "\"eventId\":\"";
    std::string_view body = request.body;
    std::uint64_t events = 0;
    {
      std::lock_guard lock(mutex);
      for (auto at = body.find(kKey); at != std::string_view::npos; at = body.find(kKey, at)) {
        at += kKey.size();
        if (ids.emplace(body.substr(at, 36)).second) {
          figures.distinct.fetch_add(1);
        } else {
          figures.duplicates.fetch_add(1);
        }
        ++events;
      }
    }
    figures.requests.fetch_add(1);
    raise(figures.mostEvents, events);
    raise(figures.largestBody, body.size());
    if (events > 0) {
      figures.lastEventNanoseconds.store(
          duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
    }
  };
  Collector collector(options);
  figures.port.store(collector.start() ? collector.port() : -1);
  while (!figures.stop.load()) std::this_thread::sleep_for(10ms);
  collector.stop();
}

class Arrivals {
 public:
  Arrivals() {
    void* shared =
        mmap(nullptr, sizeof(SharedFigures), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    figures_ = new (shared) SharedFigures;
    child_ = fork();
    if (child_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // A stand-in for a server elsewhere: it must not take cores from what is measured.
      (void)setpriority(PRIO_PROCESS, 0, 19);
      runCollector(*figures_);
      _exit(0);
    }
    while (figures_->port.load() == 0) std::this_thread::sleep_for(1ms);
  }
  ~Arrivals() {
    figures_->stop.store(true);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  int port() const { return figures_->port.load(); }
  std::size_t distinct() const { return figures_->distinct.load(); }
  void reportAll(steady_clock::time_point firstLog, steady_clock::time_point lastLog) const {
    const steady_clock::time_point lastEvent{nanoseconds(figures_->lastEventNanoseconds.load())};
    report("requests", static_cast<double>(figures_->requests.load() - requestsBefore_), "");
    report("largest_request_events", static_cast<double>(figures_->mostEvents.load()), "");
    report("largest_request_bytes", static_cast<double>(figures_->largestBody.load()), "");
    report("duplicate_events", static_cast<double>(figures_->duplicates.load()), "");
    report("first_log_to_last_event_at_server", duration<double>(lastEvent - firstLog).count(), "s");
    report("last_log_to_last_event_at_server", duration<double>(lastEvent - lastLog).count(), "s");
  }
  void clear() {
    requestsBefore_ = figures_->requests.load();
    figures_->mostEvents.store(0);
    figures_->largestBody.store(0);
    distinctBefore_ = figures_->distinct.load();
  }
  std::size_t newEvents() const { return distinct() - distinctBefore_; }

 private:
  SharedFigures* figures_ = nullptr;
  pid_t child_ = -1;
  std::uint64_t requestsBefore_ = 0;
  std::uint64_t distinctBefore_ = 0;
};

struct Setup {
  explicit Setup(bool serverUp) {
    auto pattern = (std::filesystem::temp_directory_path() / "pulsegram-bench-XXXXXX").string();
    directory = mkdtemp(pattern.data());
    namespace host = pulsegram::host;
    host::setDataDirectory(directory);
    host::setBundleInfo(
        {{"CFBundleIdentifier", "io.pulsegram.bench"}, {"CFBundleShortVersionString", "1.0"}});
    host::setPrintHandler([](std::string_view) {});
    ok = arrivals.port() > 0;
    // Down: a port nothing listens on.
    auto base = "http://127.0.0.1:" + std::to_string(serverUp ? arrivals.port() : closedPort()) + "/sdk/v4/";
    ok = ok && host::setBaseURLs({base, base, base, base});
    pulsegram::Pulsegram::shared()->configure("bench-app");
    if (serverUp) pulsegram::flush(30s);
    arrivals.clear();
  }
  ~Setup() {
    // The library keeps working in the directory until the process ends; the parent removes
    // the path printed.
    std::printf("data_directory: %s\n", directory.c_str());
  }
  static int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);  // bound, never listening: connections are refused
  }
  Arrivals arrivals;  // first: its process is forked before the library starts any thread
  std::filesystem::path directory;
  bool ok = false;
};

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

int logCost() {
  Setup setup(true);
  if (!setup.ok) return 2;
  auto pulsegram = pulsegram::Pulsegram::shared();
  constexpr std::size_t kCalls = 200000;
  std::vector<double> samples;
  samples.reserve(kCalls);
  rusage before{};
  getrusage(RUSAGE_THREAD, &before);
  for (std::size_t i = 0; i < kCalls; ++i) {
    const auto begin = steady_clock::now();
    pulsegram->log("purchase_completed", fiveParameters());
    samples.push_back(duration<double, std::micro>(steady_clock::now() - begin).count());
  }
  rusage after{};
  getrusage(RUSAGE_THREAD, &after);
  std::sort(samples.begin(), samples.end());
  auto at = [&](double fraction) {
    return samples[static_cast<std::size_t>(fraction * (samples.size() - 1))];
  };
  report("log_p50", at(0.5), "us");
  report("log_p99", at(0.99), "us");
  report("log_p99.9", at(0.999), "us");
  report("log_max", samples.back(), "us");
  // Voluntary: the thread waited for something. Involuntary: the scheduler gave its core to
  // another thread (on a 2-core machine the library's own threads are busy with the burst too).
  report("log_voluntary_context_switches", static_cast<double>(after.ru_nvcsw - before.ru_nvcsw), "");
  report("log_involuntary_context_switches", static_cast<double>(after.ru_nivcsw - before.ru_nivcsw), "");
  const bool flushed = pulsegram::flush(300s);
  report("delivered_all", flushed ? 1 : 0, "");
  report("events_at_server", static_cast<double>(setup.arrivals.newEvents()), "");
  return 0;
}

int deliver(std::size_t count) {
  Setup setup(true);
  if (!setup.ok) return 2;
  auto pulsegram = pulsegram::Pulsegram::shared();
  report("peak_rss_before_logging", peakRssMiB(), "MiB");
  const double cpuBefore = cpuSeconds();
  const auto firstLog = steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    pulsegram->log("bulk", {{"i", static_cast<std::int64_t>(i)},
                            {"plan", "gold"},
                            {"price", 9.99},
                            {"trial", true},
                            {"renewal", sys_days{2022y / January / 31}}});
  }
  const auto lastLog = steady_clock::now();
  const auto deadline = lastLog + 300s;
  while (setup.arrivals.newEvents() < count && steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  const double cpu = cpuSeconds() - cpuBefore;
  report("events", static_cast<double>(count), "");
  report("events_at_server", static_cast<double>(setup.arrivals.newEvents()), "");
  report("logging", duration<double>(lastLog - firstLog).count(), "s");
  setup.arrivals.reportAll(firstLog, lastLog);
  report("cpu_first_log_to_last_event", cpu, "s");
  report("peak_rss", peakRssMiB(), "MiB");
  return setup.arrivals.newEvents() == count ? 0 : 1;
}

int offline(std::size_t count) {
  Setup setup(false);
  if (!setup.ok) return 2;
  auto pulsegram = pulsegram::Pulsegram::shared();
  const auto firstLog = steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    pulsegram->log("bulk", {{"i", static_cast<std::int64_t>(i)},
                            {"plan", "gold"},
                            {"price", 9.99},
                            {"trial", true},
                            {"renewal", sys_days{2022y / January / 31}}});
  }
  const auto lastLog = steady_clock::now();
  const bool stored = pulsegram::RequestQueue::shared().intake().waitUntilConsumed(lastLog + 600s);
  const auto storedAt = steady_clock::now();
  report("events", static_cast<double>(count), "");
  report("logging", duration<double>(lastLog - firstLog).count(), "s");
  report("all_stored", stored ? 1 : 0, "");
  report("last_log_to_all_stored", duration<double>(storedAt - lastLog).count(), "s");
  report("stored_requests", static_cast<double>(pulsegram::RequestQueue::shared().storedCount()), "");
  report("store_bytes", static_cast<double>(bytesUnder(setup.directory / "SQLite")), "");
  report("journal_bytes", static_cast<double>(bytesUnder(setup.directory / "Journal")), "");
  report("peak_rss", peakRssMiB(), "MiB");
  return stored ? 0 : 1;
}

// One of several processes on one data directory: configures, says it is ready, logs `count`
// events once every process is ready, writes its figures, and stays until the server has them
// all (so that each sends its own).
int processWorker(const std::filesystem::path& directory, int port, int index, std::size_t count) {
  namespace host = pulsegram::host;
  host::setDataDirectory(directory);
  host::setBundleInfo({{"CFBundleIdentifier", "io.pulsegram.bench"}, {"CFBundleShortVersionString", "1.0"}});
  host::setPrintHandler([](std::string_view) {});
  auto base = "http://127.0.0.1:" + std::to_string(port) + "/sdk/v4/";
  if (!host::setBaseURLs({base, base, base, base})) return 2;
  auto pulsegram = pulsegram::Pulsegram::shared();
  pulsegram->configure("bench-app");
  (void)pulsegram::flush(30s);  // the configuration's own requests, before anything is measured
  const auto mark = [&](const std::string& name) {
    std::ofstream(directory / (name + std::to_string(index)));
  };
  mark("ready-");
  while (!std::filesystem::exists(directory / "go")) std::this_thread::sleep_for(100us);
  std::vector<double> samples;
  samples.reserve(count);
  const auto firstLog = steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const auto begin = steady_clock::now();
    pulsegram->log("bulk", {{"i", static_cast<std::int64_t>(i)},
                            {"plan", "gold"},
                            {"price", 9.99},
                            {"trial", true},
                            {"renewal", sys_days{2022y / January / 31}}});
    samples.push_back(duration<double, std::micro>(steady_clock::now() - begin).count());
  }
  const auto lastLog = steady_clock::now();
  std::sort(samples.begin(), samples.end());
  std::ofstream(directory / ("result-" + std::to_string(index)))
      << duration_cast<nanoseconds>(firstLog.time_since_epoch()).count() << ' '
      << duration_cast<nanoseconds>(lastLog.time_since_epoch()).count() << ' ' << samples[samples.size() / 2]
      << ' ' << samples[samples.size() * 99 / 100] << '\n';
  while (!std::filesystem::exists(directory / "done")) std::this_thread::sleep_for(1ms);
  return 0;
}

int deliverFromProcesses(const char* self, int processes) {
  constexpr std::size_t kEvents = 10000;
  Arrivals arrivals;  // first: forked before anything else starts a thread
  if (arrivals.port() <= 0) return 2;
  auto pattern = (std::filesystem::temp_directory_path() / "pulsegram-bench-XXXXXX").string();
  const std::filesystem::path directory = mkdtemp(pattern.data());
  std::vector<pid_t> workers;
  for (int index = 0; index < processes; ++index) {
    const std::string port = std::to_string(arrivals.port());
    const std::string number = std::to_string(index);
    const std::string events = std::to_string(kEvents);
    const std::string path = directory.string();
    char* argv[] = {const_cast<char*>(self),
                    const_cast<char*>("worker"),
                    const_cast<char*>(path.c_str()),
                    const_cast<char*>(port.c_str()),
                    const_cast<char*>(number.c_str()),
                    const_cast<char*>(events.c_str()),
                    nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return 2;
    workers.push_back(pid);
  }
  auto allExist = [&](const char* prefix) {
    for (int index = 0; index < processes; ++index) {
      if (!std::filesystem::exists(directory / (prefix + std::to_string(index)))) return false;
    }
    return true;
  };
  const auto deadline = steady_clock::now() + 300s;
  while (!allExist("ready-") && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  arrivals.clear();
  std::ofstream(directory / "go");
  const std::size_t expected = kEvents * static_cast<std::size_t>(processes);
  while (arrivals.newEvents() < expected && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::ofstream(directory / "done");
  for (pid_t pid : workers) waitpid(pid, nullptr, 0);
  std::int64_t firstLog = std::numeric_limits<std::int64_t>::max();
  std::int64_t lastLog = 0;
  double worstP50 = 0;
  double worstP99 = 0;
  for (int index = 0; index < processes; ++index) {
    std::int64_t first = 0;
    std::int64_t last = 0;
    double p50 = 0;
    double p99 = 0;
    std::ifstream(directory / ("result-" + std::to_string(index))) >> first >> last >> p50 >> p99;
    firstLog = std::min(firstLog, first);
    lastLog = std::max(lastLog, last);
    worstP50 = std::max(worstP50, p50);
    worstP99 = std::max(worstP99, p99);
  }
  report("processes", processes, "");
  report("events", static_cast<double>(expected), "");
  report("events_at_server", static_cast<double>(arrivals.newEvents()), "");
  report("log_p50_worst_process", worstP50, "us");
  report("log_p99_worst_process", worstP99, "us");
  arrivals.reportAll(steady_clock::time_point{nanoseconds(firstLog)},
                     steady_clock::time_point{nanoseconds(lastLog)});
  std::printf("data_directory: %s\n", directory.c_str());
  return arrivals.newEvents() == expected ? 0 : 1;
}

int runScenario(std::string_view name, const char* self) {
  if (name == "log-cost") return logCost();
  if (name == "processes-1") return deliverFromProcesses(self, 1);
  if (name == "processes-2") return deliverFromProcesses(self, 2);
  if (name == "deliver-10k") return deliver(10000);
  if (name == "deliver-100k") return deliver(100000);
  if (name == "deliver-200k") return deliver(200000);
  if (name == "offline-1m") return offline(1000000);
  std::fprintf(stderr, "unknown scenario %s\n", std::string(name).c_str());
  return 2;
}

// Runs each scenario as a child process and passes its lines on; removes its data directory.
int runAll(const char* self) {
  int failures = 0;
  for (const char* scenario : kScenarios) {
    std::printf("== %s\n", scenario);
    std::fflush(stdout);
    std::string command = std::string(self) + " " + scenario;
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return 2;
    char line[4096];
    std::string directory;
    while (std::fgets(line, sizeof line, child) != nullptr) {
      std::string_view text(line);
      if (text.starts_with("data_directory: ")) {
        directory = std::string(text.substr(16, text.size() - 17));
        continue;
      }
      std::fputs(line, stdout);
    }
    int status = pclose(child);
    if (status != 0) {
      ++failures;
      std::printf("FAILED (status %d)\n", status);
    }
    std::error_code ignored;
    if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "worker") {
    int status = processWorker(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                               static_cast<std::size_t>(std::atol(argv[5])));
    _exit(status);
  }
  if (argc >= 2) {
    int status = runScenario(argv[1], argv[0]);
    std::fflush(stdout);
    // Straight out: the library's threads keep running until the process ends anyway.
    _exit(status);
  }
  return runAll(argv[0]);
}
