/*
 * Tests the collector's debug view over real HTTP on loopback, and the DebugLog behind it on its
 * own. Each DebugViewTest starts a Collector with the debug view on in SetUp. Its helpers build a
 * fresh httplib client per call to post SDK requests by endpoint name, read the request log as
 * JSON, or post reply scripts. The tests cover the served page assets, log entries with their
 * answers and duplicate marks, scripted and refused answers, the event stream, paging by since and
 * limit, and uncompressed pages. The DebugLog tests need no server and check its text forms and
 * its bounds.
 */
#include "collector/DebugView.h"

#include <httplib.h>

#include <algorithm>
#include <thread>
#include <vector>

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
  // Starting in SetUp with ASSERT stops a test at once if the collector cannot bind, instead of
  // letting every request fail one by one.
  void SetUp() override { ASSERT_TRUE(collector.start()); }

  // A new client per call; the 10 s read timeout bounds how long a reply that never comes can hold
  // a test.
  httplib::Client client() {
    httplib::Client client("127.0.0.1", collector.port());
    client.set_read_timeout(10s);
    return client;
  }

  // The name must be one Collector::endpointNamed knows, since its result is used directly; -1
  // stands for no answer at all, which is how a dropped connection shows.
  int send(const std::string& endpoint, const std::string& body) {
    auto answer = client().Post("/sdk/v4/" + std::string(Collector::endpointNamed(endpoint)->path), body,
                                "application/json");
    return answer ? answer->status : -1;
  }

  // Entries with a sequence number after since are listed, so 0 gives all; on a failed request the
  // EXPECT records it and a null json is returned.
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

  // The immediately invoked lambda turns the debug view on before the member is built, so SetUp
  // starts a collector that serves /_debug.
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
    // rfind(type, 0) == 0 checks that Content-Type starts with the type, so a suffix such as a
    // charset still passes.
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

  // A collector with default options serves no page, so "/" is 404 there.
  Collector plain;
  ASSERT_TRUE(plain.start());
  httplib::Client other("127.0.0.1", plain.port());
  EXPECT_EQ(other.Get("/")->status, 404);
}

// Entries carry the answer given, the decoded body, and a request sent again points at the first.
TEST_F(DebugViewTest, ListsRequestsWithTheirAnswersAndMarksDuplicates) {
  // The queued 500 answers only the first logEvents request; the same body sent again gets 200,
  // and its entry is marked as a duplicate.
  collector.queueReply("logEvents", Reply::json(json{{"status", "ERROR"}}, 500));
  EXPECT_EQ(send("logEvents", R"({"idempotencyId":"A","events":[{"name":"x"}]})"), 500);
  EXPECT_EQ(send("logEvents", R"({"idempotencyId":"A","events":[{"name":"x"}]})"), 200);
  // The same idempotency id on another endpoint is not a duplicate, as entry 2 checks.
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
  // The body is not JSON, so it is kept as bodyText, with the 0xff byte replaced by U+FFFD (EF BF
  // BD).
  EXPECT_EQ(all["requests"][3]["bodyText"], "not json \xEF\xBF\xBD");
  EXPECT_EQ(all["latest"], all["requests"][3]["seq"]);

  // since is the second entry's seq, so only entries 3 and 4 come back.
  const auto later = entries(all["requests"][1]["seq"].get<std::uint64_t>());
  EXPECT_EQ(later["requests"].size(), 2u);

  // Clearing empties the log but does not restart numbering: the next entry's seq is above the old
  // latest.
  ASSERT_TRUE(client().Post("/_debug/clear", "{}", "application/json"));
  EXPECT_TRUE(entries()["requests"].empty());
  EXPECT_EQ(send("logEvents", "{}"), 200);
  EXPECT_GT(entries()["requests"][0]["seq"].get<std::uint64_t>(), all["latest"].get<std::uint64_t>());
}

TEST_F(DebugViewTest, ScriptsTheAnswersAndRefusesBadScripts) {
  // The scenario responder gives fetchPendingActions one trigger action; scripts sit in front of
  // it and fall back to it once used up.
  collector.setResponder(
      TriggerScenario(json::parse(R"({"pendingActions": [{"actionType": "Survey"}]})")).responder());
  // times 2: the first two logEvents requests get 503 and the third gets the responder's 200
  // again.
  EXPECT_EQ(script(R"({"endpoint": "logEvents", "kind": "status", "status": 503, "times": 2})").first, 200);
  EXPECT_EQ(send("logEvents", "{}"), 503);
  EXPECT_EQ(send("logEvents", "{}"), 503);
  EXPECT_EQ(send("logEvents", "{}"), 200);

  // "*" matches every endpoint and, with no times, holds until the reset below.
  EXPECT_EQ(script(R"({"endpoint": "*", "kind": "status", "status": 429})").first, 200);
  EXPECT_EQ(send("authenticateUser", "{}"), 429);
  EXPECT_EQ(script(R"({"kind": "reset"})").first, 200);
  EXPECT_EQ(send("authenticateUser", "{}"), 200);
  // The scenario stays through a reset.
  auto pending =
      client().Post("/sdk/v4/" + std::string(Collector::endpointNamed("fetchPendingActions")->path), "{}",
                    "application/json");
  EXPECT_EQ(json::parse(pending->body)["triggerActions"].size(), 1u);

  // A drop script closes the connection without an answer, so send gives -1.
  EXPECT_EQ(script(R"({"endpoint": "logEvents", "kind": "drop", "times": 1})").first, 200);
  EXPECT_EQ(send("logEvents", "{}"), -1);

  // Each script is refused with 400 and an error field: not JSON, not an object, unknown kind,
  // status 42, unknown endpoint, negative delay, negative times.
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

// The page reads the log a few entries at a time; a limit that isn't one gives the usual 500.
TEST_F(DebugViewTest, AnswersAsManyEntriesAsAskedFor) {
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(send("logEvents", R"({"events":[{"name":"e)" + std::to_string(i) + R"("}]})"), 200);
  }
  // Entries 1 to 5 hold e1 to e5; since=1 with limit=2 gives seqs 2 and 3, and latest stays 5.
  const auto two = json::parse(client().Get("/_debug/requests?since=1&limit=2")->body);
  ASSERT_EQ(two["requests"].size(), 2u);
  EXPECT_EQ(two["requests"][0]["seq"], 2);
  EXPECT_EQ(two["requests"][1]["body"]["events"][0]["name"], "e3");
  EXPECT_EQ(two["latest"], 5);
  // Zero, negative, non-numeric, 501 and overflowing limits all give the usual page, so all four
  // entries after seq 1 come back.
  for (const char* limit : {"0", "-1", "x", "501", "99999999999999999999"}) {
    const auto answer =
        json::parse(client().Get(std::string("/_debug/requests?since=1&limit=") + limit)->body);
    EXPECT_EQ(answer["requests"].size(), 4u) << limit;
  }
  EXPECT_TRUE(json::parse(client().Get("/_debug/requests?since=5&limit=3")->body)["requests"].empty());

  // As lines: where the log stands, then an entry a line, the same entries.
  auto lines = client().Get("/_debug/requests?since=1&limit=3&format=lines");
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->get_header_value("Content-Type").rfind("application/x-ndjson", 0), 0u);
  std::vector<json> read;
  // Each newline-ended piece is parsed as one JSON value.
  for (std::size_t at = 0, end; (end = lines->body.find('\n', at)) != std::string::npos; at = end + 1) {
    read.push_back(json::parse(lines->body.substr(at, end - at)));
  }
  ASSERT_EQ(read.size(), 4u) << lines->body;
  // The first line carries only latest; each line after it is one entry, equal to the JSON page's
  // entries.
  EXPECT_EQ(read[0], (json{{"latest", 5}}));
  const auto three = json::parse(client().Get("/_debug/requests?since=1&limit=3")->body)["requests"];
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read[i + 1], three[i]);
}

// A browser accepts compressed answers, but compressing pages of requests costs the collector
// far more than sending them over loopback: they go as they are.
TEST_F(DebugViewTest, SendsPagesOfRequestsUncompressed) {
  EXPECT_EQ(send("logEvents", R"({"events":[{"name":"e"}],"padding":")" + std::string(60'000, 'x') + "\"}"),
            200);
  // The request offers br, gzip and deflate for a body of over 60 000 bytes, yet the answer must
  // carry no Content-Encoding.
  auto answer = client().Get("/_debug/requests?since=0", {{"Accept-Encoding", "br, gzip, deflate"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_FALSE(answer->has_header("Content-Encoding")) << answer->get_header_value("Content-Encoding");
  EXPECT_EQ(answer->get_header_value("Content-Type").rfind("application/json", 0), 0u);
  EXPECT_EQ(json::parse(answer->body)["requests"].size(), 1u);
}

// Entries are written out once; the text answer is the same JSON as the tree.
TEST(DebugLogTest, WritesTheSameEntriesAsText) {
  DebugLog log;
  RecordedRequest request;
  request.method = "POST";
  request.endpoint = "logEvents";
  request.path = "/sdk/v4/analytics/logevents";
  // The bodies are a first request, a duplicate id, an empty body, invalid UTF-8 with a line
  // break, and an escaped é with a newline.
  for (const char* body : {R"({"idempotencyId":"A","events":[{"name":"x"}]})", R"({"idempotencyId":"A"})", "",
                           "not json \xff\non two lines", R"({"events":[{"name":"caf\u00e9\n"}]})"}) {
    request.body = body;
    log.append(request, Reply{});
  }
  for (const std::uint64_t since : std::initializer_list<std::uint64_t>{0, 2, 5}) {
    for (const std::size_t limit : std::initializer_list<std::size_t>{1, 3, 500}) {
      const auto text = log.sinceText(since, limit);
      EXPECT_EQ(json::parse(text), log.since(since, limit)) << since << " " << limit;
      // The text must match a compact dump with the replace error handler, so invalid UTF-8
      // becomes U+FFFD instead of throwing.
      EXPECT_EQ(text, log.since(since, limit).dump(-1, ' ', false, json::error_handler_t::replace));
      // As lines: the same entries, one a line; a body's line breaks stay escaped.
      const auto lines = log.sinceText(since, limit, DebugLog::Form::lines);
      // latest is 5 for every since and limit, because five entries were appended.
      std::string expected = json{{"latest", 5}}.dump() + "\n";
      const auto tree = log.since(since, limit);
      for (const auto& entry : tree["requests"]) {
        expected += entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
      }
      EXPECT_EQ(lines, expected);
    }
  }
  // Numbering starts at 1: the second entry's duplicateOf names seq 1.
  EXPECT_EQ(log.since(0, 500)["requests"][1]["duplicateOf"], 1);
  EXPECT_EQ(log.since(0, 500)["requests"][3]["bodyText"], "not json \xEF\xBF\xBD\non two lines");
}

// A burst of requests makes a few events, each naming the newest number, the last one the last.
TEST_F(DebugViewTest, StreamsABurstAsAFewEvents) {
  constexpr int kBurst = 300;
  std::string received;
  std::thread poster;
  (void)client().Get("/_debug/stream", [&](const char* data, std::size_t length) {
    received.append(data, length);
    // The log is empty, so the stream opens with data: 0; the burst starts only after that.
    if (received.find("data: 0\n\n") != std::string::npos && !poster.joinable()) {
      poster = std::thread([this] {
        httplib::Client sender("127.0.0.1", collector.port());
        // The poster thread uses its own client, apart from the one blocked reading the stream.
        for (int i = 0; i < kBurst; ++i) sender.Post("/sdk/v4/analytics/logevents", "{}", "application/json");
      });
    }
    return received.find("data: " + std::to_string(kBurst) + "\n\n") == std::string::npos;
  });
  if (poster.joinable()) poster.join();
  std::vector<int> told;
  // stoi reads the digits after each "data: " and stops at the newline.
  for (auto at = received.find("data: "); at != std::string::npos; at = received.find("data: ", at + 1)) {
    told.push_back(std::stoi(received.substr(at + 6)));
  }
  ASSERT_GE(told.size(), 2u) << received;
  EXPECT_EQ(told.front(), 0);
  EXPECT_EQ(told.back(), kBurst);
  // The numbers must never go back, and the final event must name the last request.
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end())) << received;
  // One event a request would be 300; at most one in 100 ms, the burst would have to take 15 s.
  EXPECT_LT(told.size(), 150u) << received;
}

// Bounded: the oldest entries go, and a duplicate of a forgotten request is new again.
TEST(DebugLogTest, KeepsTheLatestEntriesOnly) {
  DebugLog log;
  RecordedRequest request;
  request.endpoint = "logEvents";
  request.body = R"({"idempotencyId":"first"})";
  log.append(request, Reply{});
  request.body = "{}";
  // kMaxEntries more appends push out the first entry, so the oldest kept is seq 2.
  for (std::size_t i = 0; i < DebugLog::kMaxEntries; ++i) log.append(request, Reply{});
  const auto kept = log.since(0, DebugLog::kMaxEntries + 10);
  EXPECT_EQ(kept["requests"].size(), DebugLog::kMaxEntries);
  EXPECT_EQ(kept["requests"][0]["seq"], 2);
  request.body = R"({"idempotencyId":"first"})";
  log.append(request, Reply{});
  // Reading since latest returns just the new entry; the earlier "first" entry was dropped, so it
  // is not a duplicate.
  EXPECT_FALSE(log.since(kept["latest"], 10)["requests"][0].contains("duplicateOf"));

  // A body one byte over kMaxBodyBytes is kept as text cut to exactly kMaxBodyBytes, with bodyCut
  // set.
  request.body = std::string(DebugLog::kMaxBodyBytes + 1, 'x');
  log.append(request, Reply{});
  const auto cut = log.since(0, DebugLog::kMaxEntries + 10)["requests"].back();
  EXPECT_EQ(cut["bodyText"].get<std::string>().size(), DebugLog::kMaxBodyBytes);
  EXPECT_EQ(cut["bodyCut"], true);
}

}  // namespace
}  // namespace pulsegram::collector
