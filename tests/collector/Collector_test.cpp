/*
 * Tests the in-process collector over plain HTTP. It checks how request paths map to named
 * endpoints under the sdk/v4/ and sdk/v3/ version paths, and what each request records. It also
 * checks how replies are chosen: an endpoint's queued replies before the shared queue, then a
 * responder, then the endpoint's standing reply, then the default. Further tests cover delayed,
 * dropped and truncated answers, waiting for requests sent from other threads, stopping with
 * connections still open, and record modes. Raw socket helpers check the exact bytes a connection
 * carries where an HTTP client would hide them.
 */
#include "collector/Collector.h"
#include "collector/TriggerScenario.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "support/TestSupport.h"

namespace pulsegram::collector {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// Sends `request` over a fresh connection and returns every byte the server sends before
// closing it.
std::string exchangeRaw(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  timeval timeout{10, 0};
  // The receive time-out keeps a server that never closes from hanging the test for more than ten
  // seconds per read.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // Reads until the server closes the connection, so a dropped reply gives an empty string.
    char buffer[4096];
    ssize_t n = 0;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  } else {
    ADD_FAILURE() << "couldn't send to the collector";
  }
  close(fd);
  return received;
}

// Connection: close makes the server close after its answer, which ends exchangeRaw's read loop.
std::string rawPost(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class CollectorTest : public ::testing::Test {
 protected:
  // Every fixture test starts from a default collector on a port of its own.
  void SetUp() override { ASSERT_TRUE(collector.start()); }

  httplib::Result post(const std::string& path, const std::string& body = "{}") {
    return client().Post(path, body, "application/json");
  }
  httplib::Client& client() {
    // Built on first use, so it points at the port the collector took in SetUp, then reused by
    // every post.
    if (!client_) {
      client_ = std::make_unique<httplib::Client>("127.0.0.1", collector.port());
      client_->set_tcp_nodelay(true);
      client_->set_read_timeout(10s);
    }
    return *client_;
  }

  Collector collector;

 private:
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(CollectorTest, AnswersSuccessByDefaultAndRecordsTheRequest) {
  EXPECT_EQ(collector.baseUrl(), "http://127.0.0.1:" + std::to_string(collector.port()) + "/sdk/v4/");
  // url joins the origin, the given version path and the endpoint's own path, whose case differs
  // from the endpoint's name.
  EXPECT_EQ(collector.url("fetchActiveinAppPopUp", "sdk/v3/"),
            collector.origin() + "/sdk/v3/richpush/fetchActiveInAppPopUp");

  // Taken before the request so receivedAt can be bounded on both sides.
  const auto before = std::chrono::system_clock::now();
  httplib::Headers headers{{"X-Trace", "abc"}};
  auto result = client().Post("/sdk/v4/analytics/logevents", headers, R"({"events":[{"name":"a"}]})",
                              "application/json");
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"status":"SUCCESS"})");
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");

  ASSERT_EQ(collector.requestCount(), 1u);
  EXPECT_EQ(collector.requestCount("logEvents"), 1u);
  EXPECT_EQ(collector.requestCount("logUserAttributes"), 0u);
  const auto recorded = collector.requests("logEvents");
  ASSERT_EQ(recorded.size(), 1u);
  const auto& request = recorded.front();
  EXPECT_EQ(request.endpoint, "logEvents");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/sdk/v4/analytics/logevents");
  EXPECT_EQ(request.versionPath, "sdk/v4/");
  EXPECT_EQ(request.body, R"({"events":[{"name":"a"}]})");
  ASSERT_TRUE(request.json.has_value());
  EXPECT_EQ((*request.json)["events"][0]["name"], "a");
  // Header lookup ignores case: the header was sent as X-Trace.
  EXPECT_EQ(request.header("x-trace"), "abc");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_FALSE(request.header("X-Missing").has_value());
  EXPECT_EQ(request.remoteAddress, "127.0.0.1");
  EXPECT_GT(request.remotePort, 0);
  EXPECT_GE(request.receivedAt, before);
  EXPECT_LE(request.receivedAt, std::chrono::system_clock::now());

  // A body that isn't JSON is still recorded, without a parsed value.
  ASSERT_TRUE(post("/sdk/v4/analytics/newdevicetoken", "not json"));
  const auto token = collector.requests("newDeviceToken");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token.front().body, "not json");
  EXPECT_FALSE(token.front().json.has_value());

  // clear empties both the records and the per-endpoint counts.
  collector.clear();
  EXPECT_EQ(collector.requestCount(), 0u);
  EXPECT_EQ(collector.requestCount("logEvents"), 0u);
  EXPECT_TRUE(collector.requests().empty());
}

// Tokens and acknowledgements as the library sent them: once per idempotency id, oldest first.
TEST_F(CollectorTest, ListsDeviceTokensAndAcknowledgementsOncePerIdempotencyId) {
  // Of the five token posts, the repeat of t-1, the non-string token and the non-JSON body add
  // nothing, leaving two tokens. Acknowledgements without an idempotency id are each listed, so
  // n-2 appears twice.
  for (const char* body :
       {R"({"deviceToken":"0aff","idempotencyId":"t-1"})", R"({"deviceToken":"0aff","idempotencyId":"t-1"})",
        R"({"deviceToken":"beef","idempotencyId":"t-2"})", R"({"deviceToken":7})", "not json"}) {
    ASSERT_TRUE(post("/sdk/v4/analytics/newdevicetoken", body));
  }
  for (const char* body : {R"({"notificationId":"n-1","idempotencyId":"a-1"})", R"({"notificationId":"n-2"})",
                           R"({"notificationId":"n-2"})"}) {
    ASSERT_TRUE(post("/sdk/v4/analytics/acknowledgepushnotification", body));
  }
  EXPECT_EQ(collector.deviceTokens(), (std::vector<std::string>{"0aff", "beef"}));
  EXPECT_EQ(collector.acknowledgedNotificationIds(), (std::vector<std::string>{"n-1", "n-2", "n-2"}));
}

TEST_F(CollectorTest, SpeaksEveryEndpointUnderBothVersionPaths) {
  std::vector<std::string> expected;
  // Every endpoint is posted under both version paths, 11 × 2 = 22 requests, and the records keep
  // that order along with the version each came under.
  for (std::string version : {"sdk/v4/", "sdk/v3/"}) {
    for (const auto& endpoint : Collector::endpoints()) {
      auto result = post("/" + version + std::string(endpoint.path));
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 200) << endpoint.path;
      expected.push_back(std::string(endpoint.name) + " " + version);
    }
  }
  std::vector<std::string> seen;
  for (const auto& request : collector.requests())
    seen.push_back(request.endpoint + " " + request.versionPath);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(Collector::endpoints().size(), 11u);
  EXPECT_EQ(Collector::endpointNamed("fetchActiveinAppPopUp")->path, "richpush/fetchActiveInAppPopUp");
  // Names match exactly: logevents is a path segment, not the name logEvents.
  EXPECT_FALSE(Collector::endpointNamed("logevents").has_value());
}

TEST_F(CollectorTest, ServesAPlaceholderImageForPopUps) {
  auto image = client().Get("/images/welcome.png");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/png");
  // A PNG file begins with byte 0x89 followed by the letters PNG, so bytes 1 to 3 identify it.
  EXPECT_EQ(image->body.substr(1, 3), "PNG");
  // Only GET serves the image; a POST to its path is 404.
  EXPECT_EQ(client().Post("/images/welcome.png", "{}", "application/json")->status, 404);
}

TEST_F(CollectorTest, UnknownPathsAndOtherMethodsAreRefusedButRecorded) {
  // Paths match exactly. Wrong case, an unknown version, no version, a trailing slash or a version
  // with no endpoint all get 404.
  for (const char* path :
       {"/sdk/v4/analytics/logEvents", "/sdk/v4/richpush/fetchactiveinapppopup",
        "/sdk/v5/analytics/logevents", "/analytics/logevents", "/sdk/v4/analytics/logevents/", "/sdk/v4/"}) {
    auto result = post(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404) << path;
  }
  auto get = client().Get("/sdk/v4/analytics/logevents");
  ASSERT_TRUE(get);
  // A known path with the wrong method gets 405 instead.
  EXPECT_EQ(get->status, 405);

  const auto recorded = collector.requests();
  // All seven refused requests are still recorded: six 404s and the GET.
  ASSERT_EQ(recorded.size(), 7u);
  // An unmatched path records an empty endpoint name.
  EXPECT_EQ(recorded.front().endpoint, "");
  EXPECT_EQ(recorded.front().path, "/sdk/v4/analytics/logEvents");
  EXPECT_EQ(recorded.back().method, "GET");
  EXPECT_EQ(collector.requestCount("logEvents"), 1u);  // the GET to its path
}

TEST_F(CollectorTest, AnswersWithTheReplySetForAnEndpoint) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string body;
    std::string contentType;
  };
  const std::vector<Case> cases = {
      {"error status with object", Reply::json({{"status", "ERROR"}}, 500), 500, R"({"status":"ERROR"})",
       "application/json"},
      {"array", Reply::json(nlohmann::json::array({1, "two"})), 200, R"([1,"two"])", "application/json"},
      {"bare scalar", Reply::json(1), 200, "1", "application/json"},
      {"html", Reply::text("<html><body>Bad Gateway</body></html>", "text/html", 502), 502,
       "<html><body>Bad Gateway</body></html>", "text/html"},
      {"empty body", Reply::text("", "application/json"), 200, "", "application/json"},
  };
  // Each case replaces the standing reply for fetchPendingActions only; SCOPED_TRACE labels any
  // failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    collector.setReply("fetchPendingActions", c.reply);
    auto result = post("/sdk/v4/analytics/fetch-pending-actions");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->get_header_value("Content-Type"), c.contentType);
    // Other endpoints keep the default.
    auto other = post("/sdk/v4/analytics/logevents");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->body, R"({"status":"SUCCESS"})");
  }

  // withRetryAfter and withHeader return the reply, so they chain, and the answer carries both
  // headers.
  collector.setReply("logEvents",
                     Reply::json({{"status", "RETRY"}}, 503).withRetryAfter("120").withHeader("X-A", "b"));
  auto result = post("/sdk/v4/analytics/logevents");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 503);
  EXPECT_EQ(result->get_header_value("Retry-After"), "120");
  EXPECT_EQ(result->get_header_value("X-A"), "b");

  // The default answers endpoints without a reply of their own; resetReplies drops both kinds.
  collector.setDefaultReply(Reply::json({{"status", "DEFAULT"}}));
  EXPECT_EQ(post("/sdk/v4/analytics/authenticateuser")->body, R"({"status":"DEFAULT"})");
  EXPECT_EQ(post("/sdk/v4/analytics/logevents")->status, 503);  // its own reply still wins
  collector.resetReplies();
  EXPECT_EQ(post("/sdk/v4/analytics/logevents")->body, R"({"status":"SUCCESS"})");

  // Endpoint names are checked: the lower-case logevents and an unknown name throw instead of
  // setting nothing.
  EXPECT_THROW(collector.setReply("logevents", Reply{}), std::invalid_argument);
  EXPECT_THROW(collector.queueReply("nope", Reply{}), std::invalid_argument);
}

TEST_F(CollectorTest, QueuedRepliesAreUsedOnceInOrderThenTheStandingReplyReturns) {
  // The count 2 queues the same reply twice.
  collector.queueReply("logEvents", Reply::json({{"status", "ERROR"}}, 500), 2);
  collector.queueReplies(Collector::anyEndpoint,
                         {Reply::json({{"n", 1}}, 502), Reply::json({{"n", 2}}, 503)});
  EXPECT_EQ(collector.queuedReplies("logEvents"), 2u);
  EXPECT_EQ(collector.queuedReplies(Collector::anyEndpoint), 2u);

  std::vector<int> statuses;
  // logEvents takes 500 from its own queue and logUserAttributes takes 502 from the shared one.
  // logEvents takes 500 again, then finds its queue empty and takes 503. The last two requests get
  // the default 200.
  for (const char* path : {"/sdk/v4/analytics/logevents", "/sdk/v4/analytics/loguserattributes",
                           "/sdk/v4/analytics/logevents", "/sdk/v4/analytics/logevents",
                           "/sdk/v4/analytics/logevents", "/sdk/v4/analytics/loguserattributes"}) {
    auto result = post(path);
    ASSERT_TRUE(result);
    statuses.push_back(result->status);
  }
  // The endpoint's own queue comes before the shared one; both run dry, then the default answers.
  EXPECT_EQ(statuses, (std::vector<int>{500, 502, 500, 503, 200, 200}));
  EXPECT_EQ(collector.queuedReplies("logEvents"), 0u);
  EXPECT_EQ(collector.requestCount(), 6u);
}

TEST_F(CollectorTest, ResponderChoosesRepliesFromTheRequest) {
  collector.setReply("fetchActionsForTriggerEvent", Reply::json({{"status", "STANDING"}}));
  collector.setResponder([](const RecordedRequest& request) -> std::optional<Reply> {
    if (request.json && request.json->contains("event")) {
      return Reply::json({{"status", "SUCCESS"}, {"echo", (*request.json)["event"]}});
    }
    return std::nullopt;
  });
  // A queued reply goes first, then the responder, then the standing reply when the responder
  // returns nullopt.
  collector.queueReply("fetchActionsForTriggerEvent", Reply::json({{"status", "QUEUED"}}));

  const std::string path = "/sdk/v4/analytics/fetch-actions-for-trigger-event";
  EXPECT_EQ(post(path, R"({"event":"x"})")->body, R"({"status":"QUEUED"})");
  // echo comes before status because the JSON object keeps its keys sorted.
  EXPECT_EQ(post(path, R"({"event":"x"})")->body, R"({"echo":"x","status":"SUCCESS"})");
  EXPECT_EQ(post(path, "{}")->body, R"({"status":"STANDING"})");
  collector.setResponder(nullptr);
  // Without a responder, the standing reply answers even bodies the responder would have matched.
  EXPECT_EQ(post(path, R"({"event":"x"})")->body, R"({"status":"STANDING"})");
}

TEST_F(CollectorTest, TriggerScenarioAnswersTheTriggerAndPopUpEndpointsOnly) {
  collector.setResponder(TriggerScenario(nlohmann::json::parse(R"({
    "watchList": {"surveyTriggerEvents": [{"eventName": "a", "featureId": "s-1"}]},
    "actions": {"a": [{"actionType": "Survey", "forEventName": "a", "surveyId": "s-1"}]},
    "pendingActions": [{"actionType": "RichPushCampaign", "forEventName": "b"}],
    "activeInAppPopUps": [{"notificationId": "n-1"}]
  })"))
                             .responder());
  auto answer = [&](const char* endpoint, const std::string& body) {
    return nlohmann::json::parse(
        post("/sdk/v4/" + std::string(Collector::endpointNamed(endpoint)->path), body)->body);
  };
  // The watch-list answer includes an empty richPushTriggerEvents list that the scenario left out.
  EXPECT_EQ(answer("fetchTriggerWatchEventsList", "{}"),
            nlohmann::json::parse(R"({"status": "SUCCESS", "richPushTriggerEvents": [],
                                      "surveyTriggerEvents": [{"eventName": "a", "featureId": "s-1"}]})"));
  EXPECT_EQ(answer("fetchActionsForTriggerEvent", R"({"triggerEventName": "a"})")["triggerActions"].size(),
            1u);
  EXPECT_EQ(answer("fetchActionsForTriggerEvent", R"({"triggerEventName": "z"})"),
            nlohmann::json::parse(R"({"status": "SUCCESS", "triggerActions": []})"));
  // A body that isn't JSON, like an unknown event name, gets an empty action list.
  EXPECT_EQ(answer("fetchActionsForTriggerEvent", "not json")["triggerActions"], nlohmann::json::array());
  EXPECT_EQ(answer("fetchPendingActions", "{}")["triggerActions"][0]["forEventName"], "b");
  EXPECT_EQ(answer("fetchActiveinAppPopUp", "{}"),
            nlohmann::json::parse(R"({"status": "SUCCESS", "inAppPopUps": [{"notificationId": "n-1"}]})"));
  // Endpoints the scenario doesn't cover fall through to the default reply.
  EXPECT_EQ(answer("logEvents", "{}"), nlohmann::json::parse(R"({"status": "SUCCESS"})"));

  // Each bad scenario has a section of the wrong JSON type, so construction throws.
  for (const char* bad : {R"([])", R"({"watchList": []})", R"({"actions": {"a": {}}})", R"({"actions": 1})",
                          R"({"pendingActions": {}})", R"({"activeInAppPopUps": "n-1"})"}) {
    EXPECT_THROW(TriggerScenario(nlohmann::json::parse(bad)), std::invalid_argument) << bad;
  }
  EXPECT_THROW(TriggerScenario::fromFile("/nonexistent/scenario.json"), std::invalid_argument);
}

TEST_F(CollectorTest, DelaysTheAnswer) {
  collector.queueReply("logEvents", Reply{}.withDelay(300ms));
  // Timed from just before the post, so the measured span includes the delay.
  const auto start = std::chrono::steady_clock::now();
  auto result = post("/sdk/v4/analytics/logevents");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // Recorded on arrival, before the wait.
  ASSERT_EQ(collector.requests().size(), 1u);
  // receivedSteady is a steady-clock time, so it can be compared with start even if the wall clock
  // moves.
  EXPECT_LE(collector.requests().front().receivedSteady - start, 300ms);

  // A client that gives up first sees a time-out.
  collector.queueReply("logEvents", Reply{}.withDelay(5s));
  client().set_read_timeout(100ms);
  auto timedOut = post("/sdk/v4/analytics/logevents");
  EXPECT_FALSE(timedOut);
  // Giving up while waiting for the answer is reported as a read error.
  EXPECT_EQ(timedOut.error(), httplib::Error::Read);
}

TEST_F(CollectorTest, DropsTheConnectionWithoutAnswering) {
  collector.setReply("authenticateUser", Reply::dropped());
  auto result = post("/sdk/v4/analytics/authenticateuser");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error(), httplib::Error::Success);
  // A dropped request is still recorded before its connection is closed.
  EXPECT_EQ(collector.requestCount("authenticateUser"), 1u);

  // Not one byte reaches the client, with or without a delay first.
  EXPECT_EQ(exchangeRaw(collector.port(), rawPost("/sdk/v4/analytics/authenticateuser", "{}")), "");
  collector.setReply("authenticateUser", Reply::dropped().withDelay(50ms));
  EXPECT_EQ(exchangeRaw(collector.port(), rawPost("/sdk/v4/analytics/authenticateuser", "{}")), "");

  // Other connections live on, and the next answer is normal again.
  collector.setReply("authenticateUser", Reply{});
  auto recovered = post("/sdk/v4/analytics/authenticateuser");
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->status, 200);
}

TEST_F(CollectorTest, TruncatesTheAnswer) {
  collector.queueReply("logEvents", Reply::truncated());
  auto result = post("/sdk/v4/analytics/logevents");
  EXPECT_FALSE(result);

  auto padded = Reply::json({{"status", "SUCCESS"}, {"padding", "0123456789"}});
  // Setting the connection mode directly truncates a reply whose body is known, so the cut point
  // can be checked.
  padded.connection = Reply::Connection::truncate;
  collector.queueReply("logEvents", padded);
  const auto received = exchangeRaw(collector.port(), rawPost("/sdk/v4/analytics/logevents", "{}"));
  EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received;
  // The status line and headers are sent whole, and the body is cut to half its length, rounded
  // down by integer division.
  EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), padded.body.substr(0, padded.body.size() / 2));

  auto recovered = post("/sdk/v4/analytics/logevents");
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->status, 200);
}

TEST_F(CollectorTest, ServesManyRequestsOverOneKeptAliveConnection) {
  client().set_keep_alive(true);
  for (int i = 0; i < 50; ++i) {
    auto result = post("/sdk/v4/analytics/logevents", R"({"i":)" + std::to_string(i) + "}");
    ASSERT_TRUE(result) << i;
  }
  std::set<int> ports;
  // Each connection has its own client port, so a single port across all 50 records shows they
  // shared one connection.
  for (const auto& request : collector.requests()) ports.insert(request.remotePort);
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(collector.requestCount("logEvents"), 50u);
}

TEST_F(CollectorTest, WaitsForRequestsFromOtherThreads) {
  // With nothing sent yet, a wait for one request times out and returns false.
  EXPECT_FALSE(collector.waitForRequests(1, 10ms));
  const int port = collector.port();
  std::thread sender([port] {
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 3; ++i) client.Post("/sdk/v4/analytics/logevents", "{}", "application/json");
    // The post flagged last follows the three logEvents posts on the same thread.
    client.Post("/sdk/v4/analytics/fetch-pending-actions", R"({"last":true})", "application/json");
  });
  EXPECT_TRUE(collector.waitForRequests("logEvents", 3, kWait));
  // waitUntil re-checks the predicate over all records until it holds; here it waits for the
  // fourth request, the one flagged last.
  EXPECT_TRUE(collector.waitUntil(
      [](const std::vector<RecordedRequest>& requests) {
        return !requests.empty() && requests.back().json && requests.back().json->value("last", false);
      },
      kWait));
  EXPECT_TRUE(collector.waitForRequests(4, kWait));
  sender.join();
  // Only three logEvents requests were sent, so a fourth is never seen.
  EXPECT_FALSE(collector.waitForRequests("logEvents", 4, 10ms));
}

TEST(CollectorLifecycle, StopsPromptlyDespiteIdleConnectionsAndPendingDelays) {
  Collector::Options options;
  options.keepAliveTimeout = 120s;  // far beyond the wait below: stop() must not sit it out
  Collector collector(options);
  ASSERT_TRUE(collector.start());
  EXPECT_FALSE(collector.start());  // already running

  httplib::Client idle("127.0.0.1", collector.port());
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Post("/sdk/v4/analytics/logevents", "{}", "application/json"));

  // A reply delayed by 120 s keeps one connection waiting while stop runs.
  collector.setReply("fetchPendingActions", Reply{}.withDelay(120s));
  std::atomic<bool> delayedFinished = false;
  std::thread delayed([&, port = collector.port()] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120s);
    EXPECT_FALSE(client.Post("/sdk/v4/analytics/fetch-pending-actions", "{}", "application/json"));
    delayedFinished = true;
  });
  // The stop below comes only after the delayed request has arrived, so it faces a reply still
  // pending.
  ASSERT_TRUE(collector.waitForRequests("fetchPendingActions", 1, kWait));

  const auto start = std::chrono::steady_clock::now();
  collector.stop();
  // Well under both 120 s waits: stop ends the idle connection and the pending delay instead of
  // sitting them out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_FALSE(collector.isRunning());
  EXPECT_EQ(collector.port(), 0);
  delayed.join();
  // The delayed client got an error, not a late answer, before it was joined.
  EXPECT_TRUE(delayedFinished);
  collector.stop();  // again: nothing to do

  // Records survive a stop, and the collector starts again on a fresh port.
  EXPECT_EQ(collector.requestCount(), 2u);
  // The two records from the idle and the delayed client are kept across the restart, and the next
  // request makes three.
  ASSERT_TRUE(collector.start());
  httplib::Client again("127.0.0.1", collector.port());
  auto result = again.Post("/sdk/v4/analytics/logevents", "{}", "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(collector.requestCount(), 3u);
}

TEST(CollectorLifecycle, RecordModesKeepLessButAlwaysCount) {
  for (auto mode : {Collector::RecordMode::bodies, Collector::RecordMode::countsOnly}) {
    Collector::Options options;
    // Both modes still count every request, including one to an unknown path, and call the
    // observer for each.
    options.record = mode;
    std::vector<std::string> observed;
    std::mutex observedMutex;
    // The mutex guards observed against the test thread reading it.
    options.observer = [&](const RecordedRequest& request, const Reply& reply) {
      std::lock_guard lock(observedMutex);
      observed.push_back(request.endpoint + " " + request.body + " " + std::to_string(reply.status));
    };
    Collector collector(options);
    ASSERT_TRUE(collector.start());
    httplib::Client client("127.0.0.1", collector.port());
    ASSERT_TRUE(client.Post("/sdk/v4/analytics/logevents", R"({"a":1})", "application/json"));
    ASSERT_TRUE(client.Post("/sdk/v4/unknown", "x", "text/plain"));

    EXPECT_EQ(collector.requestCount(), 2u);
    EXPECT_EQ(collector.requestCount("logEvents"), 1u);
    // waitForRequests relies on counts, so it succeeds even in countsOnly mode.
    EXPECT_TRUE(collector.waitForRequests("logEvents", 1, kWait));
    const auto recorded = collector.requests();
    if (mode == Collector::RecordMode::countsOnly) {
      EXPECT_TRUE(recorded.empty());
    } else {
      ASSERT_EQ(recorded.size(), 2u);
      EXPECT_EQ(recorded[0].body, R"({"a":1})");
      // In bodies mode the body is kept, but neither parsed JSON nor headers are.
      EXPECT_FALSE(recorded[0].json.has_value());
      EXPECT_TRUE(recorded[0].headers.empty());
    }
    collector.stop();
    // The observer sees full bodies in either mode; the unknown path shows an empty endpoint and
    // status 404.
    EXPECT_EQ(observed, (std::vector<std::string>{R"(logEvents {"a":1} 200)", " x 404"}));
  }
}

}  // namespace
}  // namespace pulsegram::collector
