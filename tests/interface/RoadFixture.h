#pragma once

// What the tests of the whole road share: a data directory, a collector the library posts to, a
// print capture, readers of what the collector received, and child processes of this test
// program for what only a new process shows (a second run, exiting with work in flight).

#include <gtest/gtest.h>
#include <pulsegram/Host.h>
#include <pulsegram/Pulsegram.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/Collector.h"
#include "support/CapturedRemoteLog.h"
#include "support/ChildProcesses.h"
#include "support/TestSupport.h"

namespace pulsegram::testing {

using namespace std::chrono_literals;
using nlohmann::json;

/// The version the host reports in its bundle info; log-events bodies carry it.
inline constexpr const char* kHostVersion = "3.1.4";
inline constexpr const char* kHostBundleId = "io.pulsegram.roadtest";

/// A fresh data directory, a running collector that all four base URLs point at, the host's
/// bundle info, and the library's print lines captured: all set up before the test touches the
/// library, so each test (its own process) starts from a clean installation.
class RoadTest : public ::testing::Test {
 protected:
  RoadTest() {
    host::setDataDirectory(directory_.path());
    host::setBundleInfo({{"CFBundleIdentifier", kHostBundleId},
                         {"CFBundleName", "Road Test"},
                         {"CFBundleShortVersionString", kHostVersion}});
    started_ = collector.start();
    auto base = collector.baseUrl();
    baseURLsAccepted_ = host::setBaseURLs({base, base, base, base});
  }

  void SetUp() override {
    ASSERT_TRUE(started_) << "the collector did not start";
    ASSERT_TRUE(baseURLsAccepted_) << "the collector's base URL was refused";
  }

  // Each test ends with the library at rest, so that only the tests about exiting exit with work
  // in flight.
  void TearDown() override {
    if (collector.isRunning()) flush(20s);
  }

  const std::filesystem::path& dataDirectory() const { return directory_.path(); }

  /// What a child process of this test needs to run on this test's data directory and collector.
  std::map<std::string, std::string> childVariables() const;

 private:
  TemporaryDirectory directory_;

 protected:
  collector::Collector collector;
  CapturedPrint printed;

 private:
  bool started_ = false;
  bool baseURLsAccepted_ = false;
};

/// The JSON bodies of the requests `requests` holds for `endpoint`, in arrival order.
inline std::vector<json> bodiesOf(const std::vector<collector::RecordedRequest>& requests,
                                  std::string_view endpoint) {
  std::vector<json> bodies;
  for (const auto& request : requests) {
    if (request.endpoint == endpoint && request.json) bodies.push_back(*request.json);
  }
  return bodies;
}

inline std::vector<json> bodiesOf(const collector::Collector& collector, std::string_view endpoint) {
  return bodiesOf(collector.requests(endpoint), endpoint);
}

/// Every event of every log-events body, in arrival order, then in body order.
inline std::vector<json> eventsIn(const std::vector<collector::RecordedRequest>& requests) {
  std::vector<json> events;
  for (const auto& body : bodiesOf(requests, "logEvents")) {
    for (const auto& event : body.value("events", json::array())) events.push_back(event);
  }
  return events;
}

inline std::vector<json> eventsNamed(const std::vector<collector::RecordedRequest>& requests,
                                     std::string_view name) {
  std::vector<json> named;
  for (auto& event : eventsIn(requests)) {
    if (event.value("name", "") == name) named.push_back(std::move(event));
  }
  return named;
}

inline std::vector<json> eventsNamed(const collector::Collector& collector, std::string_view name) {
  return eventsNamed(collector.requests(), name);
}

/// The log-events bodies that carry an event named `name`.
inline std::vector<json> bodiesWithEvent(const collector::Collector& collector, std::string_view name) {
  std::vector<json> found;
  for (const auto& body : bodiesOf(collector, "logEvents")) {
    for (const auto& event : body.value("events", json::array())) {
      if (event.value("name", "") == name) {
        found.push_back(body);
        break;
      }
    }
  }
  return found;
}

/// Waits until the collector holds at least `count` events named `name`.
inline bool waitForEvents(const collector::Collector& collector, std::string_view name, std::size_t count,
                          std::chrono::milliseconds timeout = 20s) {
  return collector.waitUntil(
      [&](const std::vector<collector::RecordedRequest>& requests) {
        return eventsNamed(requests, name).size() >= count;
      },
      timeout);
}

/// The parameter `name` of an event dictionary: its whole dictionary form, if present.
inline std::optional<json> parameterOf(const json& event, std::string_view name) {
  for (const auto& parameter : event.value("parameters", json::array())) {
    if (parameter.value("attributeName", "") == name) return parameter;
  }
  return std::nullopt;
}

/// The events named `name` that reached the collector, keeping one copy of each request (a
/// request sent again after its answer was lost carries the same idempotency id), keyed by their
/// number parameters (`group`, "i"), with how often each came; `resentRequests` counts the
/// copies left out.
inline std::map<std::pair<int, long>, int> eventArrivals(const collector::Collector& collector,
                                                         const std::string& name, const std::string& group,
                                                         std::size_t& resentRequests) {
  std::set<std::string> requests;
  std::map<std::pair<int, long>, int> seen;
  resentRequests = 0;
  for (const auto& body : bodiesOf(collector, "logEvents")) {
    if (!requests.insert(body.value("idempotencyId", "")).second) {
      ++resentRequests;
      continue;
    }
    for (const auto& event : body.value("events", json::array())) {
      if (event.value("name", "") != name) continue;
      auto tag = parameterOf(event, group);
      auto i = parameterOf(event, "i");
      const int g = tag ? static_cast<int>((*tag)["numberValue"].get<double>()) : 0;
      ++seen[{g, i ? static_cast<long>((*i)["numberValue"].get<double>()) : -1}];
    }
  }
  return seen;
}

/// The text value of parameter `name`, if it is a text parameter.
inline std::optional<std::string> textParameter(const json& event, std::string_view name) {
  auto parameter = parameterOf(event, name);
  if (!parameter || parameter->value("dataType", "") != "String" || !parameter->contains("stringValue")) {
    return std::nullopt;
  }
  return (*parameter)["stringValue"].get<std::string>();
}

/// Whether `text` is a UUID in upper-case text form (8-4-4-4-12 hexadecimal digits).
inline bool isUpperUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

/// Whether any value anywhere inside `value` is null.
inline bool containsNull(const json& value) {
  if (value.is_null()) return true;
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (containsNull(item)) return true;
    }
  }
  return false;
}

/// How many of the lines the library printed equal `line` exactly.
inline std::size_t countLines(const CapturedPrint& printed, const std::string& line) {
  std::size_t count = 0;
  for (const auto& printedLine : printed.lines()) count += printedLine == line ? 1 : 0;
  return count;
}

// ---------------------------------------------------------------------------------------------
// Child processes: this test program started again with a filter naming one child-only test.

/// The environment variable through which a parent hands its child the data directory; child
/// tests skip themselves when it is absent (as they are under a plain ctest run).
inline constexpr const char* kChildDataDirectoryVariable = "PULSEGRAM_ROAD_CHILD_DATA_DIR";
/// The base URL the child posts to (the parent's collector).
inline constexpr const char* kChildBaseURLVariable = "PULSEGRAM_ROAD_CHILD_BASE_URL";

/// How a child process ended.
struct ChildOutcome {
  bool started = false;
  bool exitedInTime = false;  // false: it was still running at the deadline and was killed
  bool exitedNormally = false;
  int exitStatus = -1;
  std::chrono::milliseconds duration{0};
};

inline ChildProcess startChild(const std::string& testFilter,
                               const std::map<std::string, std::string>& variables) {
  return ChildProcess(spawnChild(testFilter, variables));
}

/// Runs this test program again with `--gtest_filter=<testFilter>` and `variables` added to the
/// environment, and waits for it at most `deadline` (then kills it).
inline ChildOutcome runChild(const std::string& testFilter,
                             const std::map<std::string, std::string>& variables,
                             std::chrono::milliseconds deadline) {
  ChildOutcome outcome;
  const auto begin = std::chrono::steady_clock::now();
  pid_t pid = spawnChild(testFilter, variables);
  if (pid <= 0) return outcome;
  outcome.started = true;

  int status = 0;
  outcome.exitedInTime = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline);
  if (!outcome.exitedInTime) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  outcome.duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  outcome.exitedNormally = outcome.exitedInTime && WIFEXITED(status);
  outcome.exitStatus = outcome.exitedNormally ? WEXITSTATUS(status) : -1;
  return outcome;
}

inline std::map<std::string, std::string> RoadTest::childVariables() const {
  return {{kChildDataDirectoryVariable, dataDirectory().string()},
          {kChildBaseURLVariable, collector.baseUrl()}};
}

/// Set up as a child: the parent's data directory and collector, or skip when not a child.
#define PULSEGRAM_CHILD_ONLY()                                                                             \
  auto childDataDirectory =                                                                                \
      ::pulsegram::testing::environmentValue(::pulsegram::testing::kChildDataDirectoryVariable);           \
  auto childBaseURL = ::pulsegram::testing::environmentValue(::pulsegram::testing::kChildBaseURLVariable); \
  if (!childDataDirectory || !childBaseURL) GTEST_SKIP() << "runs only as a child of another test"

/// Points the library at the child's data directory and the parent's collector.
inline bool setUpChild(const std::string& dataDirectory, const std::string& baseURL) {
  host::setDataDirectory(dataDirectory);
  host::setBundleInfo({{"CFBundleIdentifier", kHostBundleId}, {"CFBundleShortVersionString", kHostVersion}});
  return host::setBaseURLs({baseURL, baseURL, baseURL, baseURL});
}

}  // namespace pulsegram::testing
