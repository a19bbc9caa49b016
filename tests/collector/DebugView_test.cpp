#include "collector/DebugView.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include "collector/Collector.h"
#include "collector/DebugLog.h"
#include "collector/TriggerScenario.h"

namespace pulsegram::collector {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class DebugViewTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(collector.start()); }

  httplib::Client client() {
    httplib::Client client("127.0.0.1", collector.port());
    client.set_read_timeout(10s);
    return client;
  }

  int send(const std::string& endpoint, const std::string& body) {
    auto answer = client().Post("/sdk/v4/" + std::string(Collector::endpointNamed(endpoint)->path), body,
                                "application/json");
    return answer ? answer->status : -1;
  }

  json entries(std::uint64_t since = 0) {
    auto answer = client().Get("/_debug/requests?since=" + std::to_string(since));
    EXPECT_TRUE(answer);
    return answer ? json::parse(answer->body) : json();
  }

  std::pair<int, json> script(const std::string& body) {
    auto answer = client().Post("/_debug/replies", body, "application/json");
    if (!answer) return {-1, nullptr};
    return {answer->status, json::parse(answer->body)};
  }

  Collector collector{[] {
    Collector::Options options;
    options.debugView = true;
    return options;
  }()};
};

TEST_F(DebugViewTest, ServesThePageFromTheProgramItself) {
  struct Row {
    const char* path;
    const char* type;
    const char* contains;
  };
  for (const auto& row :
       {Row{"/", "text/html", "/_debug/app.js"}, Row{"/_debug/app.js", "text/javascript", "EventSource"},
        Row{"/_debug/app.css", "text/css", "body"}}) {
    auto answer = client().Get(row.path);
    ASSERT_TRUE(answer) << row.path;
    EXPECT_EQ(answer->status, 200) << row.path;
    EXPECT_EQ(answer->get_header_value("Content-Type").rfind(row.type, 0), 0u) << row.path;
    EXPECT_NE(answer->body.find(row.contains), std::string::npos) << row.path;
    // No address outside the collector: the page works offline.
    EXPECT_EQ(answer->body.find("http://"), std::string::npos) << row.path;
    EXPECT_EQ(answer->body.find("https://"), std::string::npos) << row.path;
  }
  auto endpoints = json::parse(client().Get("/_debug/endpoints")->body);
  EXPECT_EQ(endpoints.size(), Collector::endpoints().size());
  // The page's own requests are not the library's.
  EXPECT_EQ(collector.requestCount(), 0u);

  Collector plain;
  ASSERT_TRUE(plain.start());
  httplib::Client other("127.0.0.1", plain.port());
  EXPECT_EQ(other.Get("/")->status, 404);
}

// Entries carry the answer given, the decoded body, and a request sent again points at the first.
TEST_F(DebugViewTest, ListsRequestsWithTheirAnswersAndMarksDuplicates) {
  collector.queueReply("logEvents", Reply::json(json{{"status", "ERROR"}}, 500));
  EXPECT_EQ(send("logEvents", R"({"idempotencyId":"A","events":[{"name":"x"}]})"), 500);
  EXPECT_EQ(send("logEvents", R"({"idempotencyId":"A","events":[{"name":"x"}]})"), 200);
  EXPECT_EQ(send("logUserAttributes", R"({"idempotencyId":"A"})"), 200);  // another endpoint
  EXPECT_EQ(send("logEvents", "not json \xff"), 200);

  const auto all = entries();
  ASSERT_EQ(all["requests"].size(), 4u);
  const auto& first = all["requests"][0];
  EXPECT_EQ(first["answer"]["status"], 500);
  EXPECT_EQ(first["answer"]["connection"], "answer");
  EXPECT_EQ(first["body"]["events"][0]["name"], "x");
  EXPECT_EQ(first["idempotencyId"], "A");
  EXPECT_FALSE(first.contains("duplicateOf"));
  EXPECT_EQ(all["requests"][1]["duplicateOf"], first["seq"]);
  EXPECT_FALSE(all["requests"][2].contains("duplicateOf"));
  EXPECT_EQ(all["requests"][3]["bodyText"], "not json \xEF\xBF\xBD");
  EXPECT_EQ(all["latest"], all["requests"][3]["seq"]);

  const auto later = entries(all["requests"][1]["seq"].get<std::uint64_t>());
  EXPECT_EQ(later["requests"].size(), 2u);

  ASSERT_TRUE(client().Post("/_debug/clear", "{}", "application/json"));
  EXPECT_TRUE(entries()["requests"].empty());
  EXPECT_EQ(send("logEvents", "{}"), 200);
  EXPECT_GT(entries()["requests"][0]["seq"].get<std::uint64_t>(), all["latest"].get<std::uint64_t>());
}

TEST_F(DebugViewTest, ScriptsTheAnswersAndRefusesBadScripts) {
  collector.setResponder(
      TriggerScenario(json::parse(R"({"pendingActions": [{"actionType": "Survey"}]})")).responder());
  EXPECT_EQ(script(R"({"endpoint": "logEvents", "kind": "status", "status": 503, "times": 2})").first, 200);
  EXPECT_EQ(send("logEvents", "{}"), 503);
  EXPECT_EQ(send("logEvents", "{}"), 503);
  EXPECT_EQ(send("logEvents", "{}"), 200);

  EXPECT_EQ(script(R"({"endpoint": "*", "kind": "status", "status": 429})").first, 200);
  EXPECT_EQ(send("authenticateUser", "{}"), 429);
  EXPECT_EQ(script(R"({"kind": "reset"})").first, 200);
  EXPECT_EQ(send("authenticateUser", "{}"), 200);
  // The scenario stays through a reset.
  auto pending =
      client().Post("/sdk/v4/" + std::string(Collector::endpointNamed("fetchPendingActions")->path), "{}",
                    "application/json");
  EXPECT_EQ(json::parse(pending->body)["triggerActions"].size(), 1u);

  EXPECT_EQ(script(R"({"endpoint": "logEvents", "kind": "drop", "times": 1})").first, 200);
  EXPECT_EQ(send("logEvents", "{}"), -1);

  for (const char* bad : {"not json", "[]", R"({"kind": "explode"})", R"({"kind": "status", "status": 42})",
                          R"({"endpoint": "nowhere", "kind": "success"})",
                          R"({"kind": "success", "delayMs": -1})", R"({"kind": "success", "times": -3})"}) {
    const auto [status, answer] = script(bad);
    EXPECT_EQ(status, 400) << bad;
    EXPECT_TRUE(answer.contains("error")) << bad;
  }
  // What another site could send without asking first changes nothing.
  for (const char* path : {"/_debug/replies", "/_debug/clear"}) {
    auto foreign = client().Post(path, R"({"kind": "status", "status": 500})", "text/plain");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 415) << path;
  }
  EXPECT_EQ(send("logEvents", "{}"), 200);
  EXPECT_FALSE(entries()["requests"].empty());
}

// The stream says where the log stands, then tells of each arrival.
TEST_F(DebugViewTest, StreamsNewsOfArrivals) {
  EXPECT_EQ(send("logEvents", "{}"), 200);
  std::string received;
  std::thread poster;
  (void)client().Get("/_debug/stream", [&](const char* data, std::size_t length) {
    received.append(data, length);
    if (received.find("data: 1\n\n") != std::string::npos && !poster.joinable()) {
      poster = std::thread([this] { send("logEvents", "{}"); });
    }
    return received.find("data: 2\n\n") == std::string::npos;  // stop once the second arrived
  });
  if (poster.joinable()) poster.join();
  EXPECT_NE(received.find("data: 1\n\n"), std::string::npos) << received;
  EXPECT_NE(received.find("data: 2\n\n"), std::string::npos) << received;
}

// Bounded: the oldest entries go, and a duplicate of a forgotten request is new again.
TEST(DebugLogTest, KeepsTheLatestEntriesOnly) {
  DebugLog log;
  RecordedRequest request;
  request.endpoint = "logEvents";
  request.body = R"({"idempotencyId":"first"})";
  log.append(request, Reply{});
  request.body = "{}";
  for (std::size_t i = 0; i < DebugLog::kMaxEntries; ++i) log.append(request, Reply{});
  const auto kept = log.since(0, DebugLog::kMaxEntries + 10);
  EXPECT_EQ(kept["requests"].size(), DebugLog::kMaxEntries);
  EXPECT_EQ(kept["requests"][0]["seq"], 2);
  request.body = R"({"idempotencyId":"first"})";
  log.append(request, Reply{});
  EXPECT_FALSE(log.since(kept["latest"], 10)["requests"][0].contains("duplicateOf"));

  request.body = std::string(DebugLog::kMaxBodyBytes + 1, 'x');
  log.append(request, Reply{});
  const auto cut = log.since(0, DebugLog::kMaxEntries + 10)["requests"].back();
  EXPECT_EQ(cut["bodyText"].get<std::string>().size(), DebugLog::kMaxBodyBytes);
  EXPECT_EQ(cut["bodyCut"], true);
}

}  // namespace
}  // namespace pulsegram::collector
