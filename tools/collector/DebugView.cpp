#include "collector/DebugView.h"

#include <httplib.h>

#include <charconv>
#include <memory>
#include <stdexcept>

#include "collector/Collector.h"
#include "collector/DebugLog.h"

namespace pulsegram::collector {
namespace {

constexpr std::size_t kRequestsPerAnswer = 500;
constexpr std::chrono::seconds kKeepAliveComment{15};
// News of arrivals at most this often: a burst of requests makes a few events, not one each.
constexpr std::chrono::milliseconds kNewsGap{100};

std::string dumped(const nlohmann::json& value) {
  // Bodies the library sent may hold anything; bytes that aren't UTF-8 are replaced on the way out.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void answerJson(httplib::Response& response, const nlohmann::json& value, int status = 200) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(dumped(value), "application/json");
}

void serveAsset(httplib::Server& server, const std::string& path, std::string_view name, const char* type) {
  server.Get(path, [name, type](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(std::string(debugAsset(name)), type);
  });
}

// The parameter's number, or `fallback` when it is absent or not a number.
std::uint64_t numberParam(const httplib::Request& request, const char* name, std::uint64_t fallback) {
  if (!request.has_param(name)) return fallback;
  const auto text = request.get_param_value(name);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size() ? number : fallback;
}

// The reply a script asks for; throws std::invalid_argument saying what is wrong.
Reply replyFrom(const nlohmann::json& script) {
  const auto kind = script.value("kind", "");
  Reply reply;
  if (kind == "status") {
    const auto status = script.value("status", 0);
    if (status < 100 || status > 599) throw std::invalid_argument("\"status\" must be an HTTP status");
    reply = Reply::json(nlohmann::json{{"status", status < 400 ? "SUCCESS" : "ERROR"}}, status);
  } else if (kind == "drop") {
    reply = Reply::dropped();
  } else if (kind == "truncate") {
    reply = Reply::truncated();
  } else if (kind != "success") {
    throw std::invalid_argument("\"kind\" must be success, status, drop, truncate or reset");
  }
  const auto delay = script.value("delayMs", 0);
  if (delay < 0 || delay > 600'000) throw std::invalid_argument("\"delayMs\" must be 0 to 600000");
  return reply.withDelay(std::chrono::milliseconds(delay));
}

void applyScript(Collector& collector, const nlohmann::json& script) {
  if (!script.is_object()) throw std::invalid_argument("the script must be a JSON object");
  if (script.value("kind", "") == "reset") {
    collector.resetReplies(true);
    return;
  }
  const auto endpoint = script.value("endpoint", std::string(Collector::anyEndpoint));
  const auto times = script.value("times", 0);
  if (times < 0 || times > 10'000) throw std::invalid_argument("\"times\" must be 0 to 10000");
  auto reply = replyFrom(script);
  if (times > 0) {
    collector.queueReply(endpoint, std::move(reply), static_cast<std::size_t>(times));
  } else if (endpoint == Collector::anyEndpoint) {
    collector.setDefaultReply(std::move(reply));
  } else {
    collector.setReply(endpoint, std::move(reply));  // throws for an unknown name
  }
}

// Only the page's own scripts change anything: a JSON body can't be sent across origins without
// a preflight, which the collector never grants, so another site open in the same browser can't.
bool refusedAsForeign(const httplib::Request& request, httplib::Response& response) {
  if (request.get_header_value("Content-Type").rfind("application/json", 0) == 0) return false;
  answerJson(response, {{"error", "send the script as application/json"}}, 415);
  return true;
}

}  // namespace

void addDebugRoutes(httplib::Server& server, Collector& collector, DebugLog& log) {
  serveAsset(server, "/", "index.html", "text/html; charset=utf-8");
  serveAsset(server, "/_debug/app.js", "app.js", "text/javascript; charset=utf-8");
  serveAsset(server, "/_debug/app.css", "app.css", "text/css; charset=utf-8");
  // Browsers ask for an icon; the page has none, and the question is no request of the library's.
  server.Get("/favicon.ico",
             [](const httplib::Request&, httplib::Response& response) { response.status = 204; });

  server.Get("/_debug/endpoints", [](const httplib::Request&, httplib::Response& response) {
    auto names = nlohmann::json::array();
    for (const auto& endpoint : Collector::endpoints()) names.push_back(endpoint.name);
    answerJson(response, names);
  });

  server.Get("/_debug/requests", [&log](const httplib::Request& request, httplib::Response& response) {
    // A page that asks for fewer at a time has less to read at once (bodies are up to 64 KiB).
    auto limit = numberParam(request, "limit", kRequestsPerAnswer);
    if (limit == 0 || limit > kRequestsPerAnswer) limit = kRequestsPerAnswer;
    const bool lines = request.get_param_value("format") == "lines";
    response.set_header("Cache-Control", "no-store");
    // With the charset named, httplib leaves the answer as it is: compressed with Brotli (which
    // browsers accept), a page of a megabyte took seconds of the collector's time, far more than
    // sending it over loopback.
    response.set_content(log.sinceText(numberParam(request, "since", 0), limit,
                                       lines ? DebugLog::Form::lines : DebugLog::Form::object),
                         lines ? "application/x-ndjson; charset=utf-8" : "application/json; charset=utf-8");
  });

  server.Get("/_debug/stream", [&log](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    struct Stream {
      std::optional<std::uint64_t> seen;
      bool told = false;  // the last event was news
    };
    auto stream = std::make_shared<Stream>();
    response.set_chunked_content_provider(
        "text/event-stream", [&log, stream](std::size_t, httplib::DataSink& sink) {
          // The first event says where the log stands; later ones wait for news. After news the
          // stream waits a little first, so that a burst of requests makes a few events rather than
          // one each. Each stream holds one of the collector's threads until the page goes or the
          // collector stops.
          if (stream->told && !log.pause(kNewsGap)) {
            sink.done();
            return true;
          }
          const auto latest =
              stream->seen ? log.waitForNewer(*stream->seen, kKeepAliveComment) : std::optional(log.latest());
          if (!latest) {
            sink.done();
            return true;
          }
          stream->told = !stream->seen || *latest != *stream->seen;
          stream->seen = latest;
          const auto event =
              stream->told ? "data: " + std::to_string(*latest) + "\n\n" : std::string(": still here\n\n");
          return sink.write(event.data(), event.size());
        });
  });

  server.Post("/_debug/replies", [&collector](const httplib::Request& request, httplib::Response& response) {
    if (refusedAsForeign(request, response)) return;
    try {
      applyScript(collector, nlohmann::json::parse(request.body));
      answerJson(response, {{"ok", true}});
    } catch (const std::exception& error) {
      answerJson(response, {{"error", error.what()}}, 400);
    }
  });

  server.Post("/_debug/clear", [&log](const httplib::Request& request, httplib::Response& response) {
    if (refusedAsForeign(request, response)) return;
    log.clear();
    answerJson(response, {{"ok", true}});
  });
}

}  // namespace pulsegram::collector
