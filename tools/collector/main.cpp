// pulsegram-collector: a local server for the library's endpoints that prints every request.
//
//   pulsegram-collector [--host H] [--port N] [--threads N] [--cert FILE --key FILE] [--scenario FILE]

#include <arpa/inet.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "collector/Collector.h"
#include "collector/TriggerScenario.h"

namespace {

using pulsegram::collector::Collector;
using pulsegram::collector::RecordedRequest;
using pulsegram::collector::Reply;

// Prints to stdout for --help and to stderr after a bad argument.
void usage(std::ostream& out) {
  out << "usage: pulsegram-collector [--host H] [--port N] [--threads N] [--cert FILE --key FILE]\n"
         "                           [--scenario FILE]\n"
         "  --host H      address to listen on (default 127.0.0.1)\n"
         "  --port N      port to listen on (default 8080; 0 picks a free one)\n"
         "  --threads N   connection threads (default 8); each open keep-alive connection uses one\n"
         "  --cert FILE   PEM certificate: serve HTTPS (needs --key)\n"
         "  --key FILE    PEM private key, unencrypted\n"
         "  --scenario FILE  JSON file of watch lists, actions per event name and pending actions\n"
         "                   that the trigger endpoints answer with\n"
         "Answers {\"status\":\"SUCCESS\"} to every other endpoint under /sdk/v4/ and /sdk/v3/.\n"
         "Its debug view, at /, shows the requests live and changes the answers.\n";
}

// Whether `host` names this machine only (127.0.0.0/8, ::1 or localhost).
bool isLoopback(const std::string& host) {
  // Names are matched as text, "[::1]" covering the bracketed form; anything else is tried only as
  // a dotted IPv4 address.
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Accepts only text that is wholly a non-negative decimal int: "80x", "" and "-1" fail, as does a
// value too large for int.
bool parseNumber(std::string_view text, int& value) {
  const auto* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && value >= 0;
}

std::string timestamp(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::system_clock::to_time_t(when);
  // to_time_t drops the fraction, so the milliseconds are recovered separately: 1234 ms past the
  // epoch gives 234.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm local{};
  // The time of day is shown in local time; the date is left out.
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

// One readable line, then the body: compact JSON when it parses, else the text as received.
std::string describe(const RecordedRequest& request, const Reply& reply) {
  // Gives e.g. "12:00:00.123 POST <path> [<endpoint>] 42 bytes -> 200", with "unknown" for a
  // request that matched no endpoint.
  std::string line = timestamp(request.receivedAt) + " " + request.method + " " + request.path + " [" +
                     (request.endpoint.empty() ? std::string("unknown") : request.endpoint) + "] " +
                     std::to_string(request.body.size()) + " bytes -> ";
  switch (reply.connection) {
    case Reply::Connection::answer: line += std::to_string(reply.status); break;
    case Reply::Connection::drop: line += "dropped"; break;
    case Reply::Connection::truncate: line += "truncated"; break;
  }
  line += "\n";
  if (!request.body.empty()) {
    auto parsed = nlohmann::json::parse(request.body, nullptr, false);
    line += "  ";
    // A non-JSON body is printed as received; JSON is written again compactly with invalid UTF-8
    // replaced.
    line += parsed.is_discarded() ? request.body
                                  : parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += "\n";
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  Collector::Options options;
  options.port = 8080;
  std::optional<pulsegram::collector::TriggerScenario> scenario;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option in last place with no value fails its branch and ends as a bad argument.
    const bool hasValue = i + 1 < argc;
    int number = 0;
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    } else if (arg == "--host" && hasValue) {
      options.host = argv[++i];
    } else if (arg == "--port" && hasValue && parseNumber(argv[i + 1], number) && number <= 65535) {
      options.port = number;
      ++i;
    } else if (arg == "--threads" && hasValue && parseNumber(argv[i + 1], number) && number > 0) {
      options.threads = static_cast<std::size_t>(number);
      ++i;
    } else if (arg == "--cert" && hasValue) {
      options.certificateFile = argv[++i];
    } else if (arg == "--key" && hasValue) {
      options.keyFile = argv[++i];
    } else if (arg == "--scenario" && hasValue) {
      try {
        // A scenario that can't be read or checked ends the program with code 2 before anything
        // listens; a second --scenario replaces the first.
        scenario.emplace(pulsegram::collector::TriggerScenario::fromFile(argv[++i]));
      } catch (const std::invalid_argument& error) {
        std::cerr << "pulsegram-collector: bad scenario: " << error.what() << "\n";
        return 2;
      }
    } else {
      std::cerr << "pulsegram-collector: bad argument: " << arg << "\n";
      usage(std::cerr);
      return 2;
    }
  }
  // Either both files are given or neither; one alone exits with code 2.
  if (options.certificateFile.has_value() != options.keyFile.has_value()) {
    std::cerr << "pulsegram-collector: --cert and --key go together\n";
    return 2;
  }

  // A long-running server keeps nothing but counts (the debug view keeps the latest requests);
  // the observer prints each request.
  options.record = Collector::RecordMode::countsOnly;
  options.debugView = true;
  // The mutex is shared through a pointer so the observer's copies keep it alive; a line is built
  // outside the lock, and only the write is serialized, so lines from concurrent requests don't
  // interleave.
  auto printLock = std::make_shared<std::mutex>();
  options.observer = [printLock](const RecordedRequest& request, const Reply& reply) {
    const auto text = describe(request, reply);
    std::lock_guard lock(*printLock);
    std::cout << text << std::flush;
  };

  // Block the stop signals before any server thread exists, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Collector collector(options);
  // Installed before start, so no request is answered before the scenario is in place.
  if (scenario) collector.setResponder(scenario->responder());
  if (!collector.start()) {
    std::cerr << "pulsegram-collector: can't listen on " << options.host << ":" << options.port
              << (options.certificateFile ? " (or the certificate and key don't load)" : "") << "\n";
    return 1;
  }
  std::cout << "pulsegram-collector listening on " << collector.baseUrl() << " (and " << collector.origin()
            << "/sdk/v3/)" << std::endl;
  std::cout << "Debug view: " << collector.origin() << "/" << std::endl;
  // Only a warning: the collector keeps serving on that address.
  if (!isLoopback(options.host)) {
    std::cout << "Note: listening on " << options.host
              << ", not only on this machine: whoever reaches it sees "
              << "every request and can change the answers. This is a development tool." << std::endl;
  }

  int received = 0;
  // The main thread sleeps here until SIGINT or SIGTERM arrives; then the collector is stopped and
  // the request count printed before exiting with 0.
  sigwait(&stopSignals, &received);
  collector.stop();
  std::cout << "pulsegram-collector stopped after " << collector.requestCount() << " requests" << std::endl;
  return 0;
}
