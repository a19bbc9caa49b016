/*
 * Exercises ServerApi against a real loopback HttpTestServer. execute serialises parameters as
 * compact JSON, posts them to the endpoint's URL under the current base URL table, and returns a
 * task. The task either completes with a ServerResponse or faults with an Error. The shape of the
 * body decides the outcome, not the status: a JSON object or array is an answer, while scalars,
 * empty bodies, non-JSON and transport failures fault and are written to the captured log. The
 * base URL table, configured ids and HTTP client options are process-wide singletons, so SetUp and
 * TearDown set and restore them around every test.
 */
#include "dispatch/ServerApi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/HttpClient.h"
#include "platform/NetworkActivityIndicator.h"
#include "support/CapturedRemoteLog.h"
#include "support/HttpTestServer.h"
#include "support/ReportingIdentity.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"
#include "support/Utf8.h"

namespace pulsegram {
namespace {

using platform::Error;
using platform::HttpClient;
using platform::NetworkActivityIndicatorManager;
using testing::HttpTestServer;
using Json = nlohmann::json;

// Upper bound for each wait on a task or a captured log line.
constexpr auto kWait = std::chrono::seconds(20);

/// Runs against a real loopback server that every environment's base URL points to.
class ServerApiTest : public ::testing::Test {
 protected:
  // If the table is refused, the test stops here rather than running against whatever table was
  // left in place.
  void SetUp() override { ASSERT_TRUE(setBaseURLs(urlsFor(server.baseURL()))); }

  // Each reset is needed because later tests read these shared singletons. The configured
  // organization id would otherwise keep routing requests to another environment.
  void TearDown() override {
    resetBaseURLs();
    ReportingIdentity::shared().setConfiguredIds(std::nullopt, std::nullopt);
    HttpClient::shared().setOptions({});
  }

  // Every environment gets a distinct path on the one server, so a recorded request path shows
  // which base URL was chosen. Staging alone uses v3, as in the defaults.
  static BaseURLs urlsFor(const std::string& root) {
    return BaseURLs{root + "sdk/v4/", root + "alt/sdk/v4/", root + "dev/sdk/v4/", root + "sdk/v3/"};
  }

  // Records a fault as a test failure and yields the response, or nullptr, so callers can
  // ASSERT_NE on it before dereferencing.
  static std::shared_ptr<const ServerResponse> awaitResponse(const ServerApi::Result& task) {
    EXPECT_TRUE(task.waitFor(kWait));
    if (auto error = task.error()) ADD_FAILURE() << error->description;
    return task.result().value_or(nullptr);
  }

  // Counterpart for tasks that must fault. A default Error stands in when there is none, so the
  // callers' field checks fail instead of crashing.
  static Error awaitError(const ServerApi::Result& task) {
    EXPECT_TRUE(task.waitFor(kWait));
    EXPECT_TRUE(task.isFaulted());
    return task.error().value_or(Error{});
  }

  // Polls up to kWait rather than checking once, so a log line written after the task finished is
  // still found.
  bool logged(const std::string& text) const {
    return testing::waitUntil([&] { return log.contains(text); }, kWait);
  }

  testing::CapturedRemoteLog log;
  HttpTestServer server;
};

TEST_F(ServerApiTest, ObjectOrArrayBodiesAreAnswersWhateverTheStatus) {
  struct Row {
    int status;
    std::string body;
    bool isObject;
  };
  // The statuses 404 and 500 still yield a response, because only the body's shape matters. In the
  // last row, whitespace around the JSON is accepted while data keeps the raw bytes. Exactly one
  // of dictionary and array is set.
  const Row rows[] = {
      {200, R"({"status":"SUCCESS","list":[1,2]})", true},
      {500, R"({"error":"internal"})", true},
      {404, R"([1,"a",{"b":null}])", false},
      {201, "[]", false},
      {200, " \n{\"a\":1}\r\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    server.setHandler(HttpTestServer::reply(row.status, row.body));
    auto response = awaitResponse(ServerApi::execute(ServerEndpoint::logEvents, Json::object()));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->data, row.body);
    EXPECT_EQ(response->statusCode, row.status);
    EXPECT_EQ(response->retryAfter, std::nullopt);
    EXPECT_EQ(response->dictionary.has_value(), row.isObject);
    EXPECT_EQ(response->array.has_value(), !row.isObject);
    EXPECT_EQ(row.isObject ? *response->dictionary : *response->array, Json::parse(row.body));
  }
  // No row may log an error, because every reply here was an answer.
  EXPECT_FALSE(log.contains("had an error."));
}

// Keys come out sorted ("a" before "b") with no spaces, because nlohmann's default object type is
// an ordered map and the dump is compact.
TEST_F(ServerApiTest, PostsCompactJsonToTheEndpointOfTheEnvironment) {
  Json params = {{"b", {1, 2}}, {"a", "x y"}, {"nested", {{"k", true}}}};
  awaitResponse(ServerApi::execute(ServerEndpoint::logEvents, params));
  // An organization id with the stage- prefix switches to the staging base, which shows up below
  // as /sdk/v3/. Clearing the id returns requests to production.
  ReportingIdentity::shared().setConfiguredIds("stage-acme", std::nullopt);
  awaitResponse(ServerApi::execute(ServerEndpoint::logEvents, params));
  ReportingIdentity::shared().setConfiguredIds(std::nullopt, std::nullopt);
  awaitResponse(ServerApi::execute(ServerEndpoint::fetchActiveinAppPopUp, Json::object()));

  // The three requests go to production, then staging, then production again for an endpoint whose
  // path keeps its mixed case.
  auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].path, "/sdk/v4/analytics/logevents");
  EXPECT_EQ(received[0].body, R"({"a":"x y","b":[1,2],"nested":{"k":true}})");
  EXPECT_EQ(received[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(received[1].path, "/sdk/v3/analytics/logevents");
  EXPECT_EQ(received[2].path, "/sdk/v4/richpush/fetchActiveInAppPopUp");
  EXPECT_EQ(received[2].body, "{}");
}

// A byte that is not valid UTF-8 in a string value must not make serialisation throw. It is sent
// as the replacement character's three UTF-8 bytes.
TEST_F(ServerApiTest, InvalidUtf8InParametersIsReplacedNotThrown) {
  awaitResponse(ServerApi::execute(ServerEndpoint::logEvents, {{"name", "bad\xFF"}}));
  EXPECT_EQ(server.received().at(0).body, "{\"name\":\"bad\xEF\xBF\xBD\"}");
}

// executeRaw sends the stored text without reserialising it. The spaces and tab reach the server
// byte for byte, which a parse followed by a compact dump would remove.
TEST_F(ServerApiTest, RawBodiesAreSentAsStored) {
  const std::string stored = "{ \"loggedAtTime\" : \"2024-01-02T03:04:05.678Z\",\t\"n\": 1.0 }";
  awaitResponse(ServerApi::executeRaw(ServerEndpoint::newDeviceToken, stored));
  EXPECT_EQ(server.received().at(0).body, stored);
  EXPECT_EQ(server.received().at(0).path, "/sdk/v4/analytics/newdevicetoken");
}

// A 503 with an object body is a response, not a fault. Retry-After is passed through as the raw
// header text for the caller to parse.
TEST_F(ServerApiTest, RetryAfterIsCarriedWithTheStatus) {
  server.setHandler(
      HttpTestServer::reply(503, R"({"status":"ERROR"})", "application/json", {{"Retry-After", "120"}}));
  auto response = awaitResponse(ServerApi::execute(ServerEndpoint::logEvents, Json::object()));
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->statusCode, 503);
  EXPECT_EQ(response->retryAfter, "120");
}

// Valid JSON that is neither an object nor an array, and an empty body, fault in the server-result
// domain with code 1, even with status 200.
TEST_F(ServerApiTest, ScalarOrEmptyBodiesAreImproperJSON) {
  for (const char* body : {"1", "\"text\"", "true", "null", ""}) {
    SCOPED_TRACE(body);
    server.setHandler(HttpTestServer::reply(200, body));
    auto error = awaitError(ServerApi::execute(ServerEndpoint::fetchTriggerWatchEventsList, Json::object()));
    EXPECT_EQ(error.domain, "Pulsegram.ServerResultError");
    EXPECT_EQ(error.code, 1);  // improperJSON
  }
  EXPECT_TRUE(logged("Service fetchTriggerWatchEventsList had an error."));
}

// A non-JSON body faults in the response serialisation domain. The log must name both the service
// and that domain, and its first line starts with the Information: prefix.
TEST_F(ServerApiTest, HtmlBodyIsASerializationErrorAndIsLogged) {
  server.setHandler(HttpTestServer::reply(200, "<html><body>Bad gateway</body></html>", "text/html"));
  auto error = awaitError(ServerApi::execute(ServerEndpoint::logEvents, Json::object()));

  EXPECT_EQ(error.domain, kResponseSerializationErrorDomain);
  EXPECT_EQ(error.code, kJSONSerializationFailed);
  EXPECT_NE(error.localizedDescription.find("JSON could not be serialized"), std::string::npos);
  EXPECT_TRUE(logged("Service logEvents had an error."));
  EXPECT_TRUE(logged(kResponseSerializationErrorDomain));
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("Information: ")) << lines.front();
}

// Calls interpret directly, with no server. Whatever bytes the body holds, the error's text must
// come out as valid UTF-8.
TEST(ServerApiInterpretTest, ABodyOfAnyBytesGivesAnErrorInValidUtf8) {
  for (const char* body : {"\xFF\xFE<html>", "{\"a\":\"\xC0\xAF\"}", "[1,\xED\xA0\x80]"}) {
    auto outcome = ServerApi::interpret({500, body, {}}, "http://127.0.0.1:1/");
    ASSERT_TRUE(std::holds_alternative<Error>(outcome)) << body;
    const auto& error = std::get<Error>(outcome);
    EXPECT_EQ(error.domain, kResponseSerializationErrorDomain);
    EXPECT_TRUE(isValidUtf8(error.localizedDescription)) << error.localizedDescription;
  }
}

TEST_F(ServerApiTest, TransportFailuresFaultAndAreLogged) {
  int closed = socket(AF_INET, SOCK_STREAM, 0);  // bound, never listening: connecting is refused
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address has port 0, so the system picks a free loopback port and getsockname reads
  // it back. Because the socket never listens, a connection to it is refused.
  bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length);
  ASSERT_TRUE(setBaseURLs(urlsFor("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/")));

  auto error = awaitError(ServerApi::execute(ServerEndpoint::authenticateUser, Json::object()));
  // Closed only after the task has ended, so the port stays bound and refused for the whole
  // attempt.
  close(closed);

  EXPECT_EQ(error.domain, platform::kHttpClientErrorDomain);
  EXPECT_EQ(error.code, 7);  // could not connect
  EXPECT_TRUE(logged("Service authenticateUser had an error."));
}

TEST_F(ServerApiTest, SlowServerTimesOut) {
  // The handler holds every request until release, which this test never calls. Only the 300ms
  // total timeout can end the request, giving code 28.
  server.setHandler([this](const httplib::Request&, httplib::Response& response) {
    server.waitForRelease();
    response.set_content("{}", "application/json");
  });
  platform::HttpOptions options;
  options.totalTimeout = std::chrono::milliseconds(300);
  HttpClient::shared().setOptions(options);

  auto error = awaitError(ServerApi::execute(ServerEndpoint::logEvents, Json::object()));

  EXPECT_EQ(error.domain, platform::kHttpClientErrorDomain);
  EXPECT_EQ(error.code, 28);  // timed out
}

// Trusting the self-signed certificate as the CA file keeps verification switched on. The secure
// server's URL fills every slot, so the default environment path /sdk/v4/ is used.
TEST_F(ServerApiTest, WorksOverVerifiedHttps) {
  testing::TemporaryDirectory directory;
  auto certificate = testing::writeSelfSignedCertificate(directory.path());
  HttpTestServer secure(HttpTestServer::reply(200, R"({"status":"SUCCESS"})"), false, certificate);
  ASSERT_TRUE(setBaseURLs(urlsFor(secure.baseURL())));
  platform::HttpOptions options;
  options.caFile = certificate.certificate.string();
  HttpClient::shared().setOptions(options);

  auto response = awaitResponse(ServerApi::execute(ServerEndpoint::logUserAttributes, {{"a", 1}}));

  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->dictionary, Json({{"status", "SUCCESS"}}));
  EXPECT_EQ(secure.received().at(0).path, "/sdk/v4/analytics/loguserattributes");
  EXPECT_EQ(secure.received().at(0).body, R"({"a":1})");
}

TEST_F(ServerApiTest, ActivityCountRisesPerRequestAndFallsOnceEach) {
  auto& indicator = NetworkActivityIndicatorManager::shared();
  // Compared against a baseline, so activity left over from earlier work does not affect the
  // counts.
  const int before = indicator.activityCount();
  server.setHandler([this](const httplib::Request&, httplib::Response& response) {
    server.waitForRelease();
    response.set_content("{}", "application/json");
  });

  std::vector<ServerApi::Result> held;
  for (int i = 0; i < 3; ++i) held.push_back(ServerApi::execute(ServerEndpoint::logEvents, Json::object()));
  // The count rises as soon as execute returns, before the server has seen the request.
  EXPECT_EQ(indicator.activityCount(), before + 3);
  // Once all three requests are held by the server, the count must still be up by three while they
  // are in flight.
  ASSERT_TRUE(testing::waitUntil([&] { return server.heldCount() == 3; }, kWait));
  EXPECT_EQ(indicator.activityCount(), before + 3);

  server.release();
  for (const auto& task : held) awaitResponse(task);
  // Each request lowers the count exactly once on completion. The HTML reply below shows that a
  // faulting request also brings it back, without lowering it twice.
  EXPECT_EQ(indicator.activityCount(), before);

  server.setHandler(HttpTestServer::reply(200, "<html/>", "text/html"));
  awaitError(ServerApi::execute(ServerEndpoint::logEvents, Json::object()));
  EXPECT_EQ(indicator.activityCount(), before);
}

// Four threads send 32 requests, interleaved by i modulo 4. The server echoes each body back, so
// each completion can check it received its own parameters.
TEST_F(ServerApiTest, ConcurrentRequestsCompleteOnceOnTheBackgroundQueue) {
  server.setHandler([](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.body, "application/json");
  });
  constexpr int kRequests = 32;
  auto completions = std::make_shared<std::vector<std::atomic<int>>>(kRequests);
  auto echoed = std::make_shared<std::vector<std::atomic<bool>>>(kRequests);
  auto onNetworkThread = std::make_shared<std::atomic<int>>(0);

  std::vector<std::thread> senders;
  for (int sender = 0; sender < 4; ++sender) {
    senders.emplace_back([=] {
      for (int i = sender; i < kRequests; i += 4) {
        Json params = {{"i", i}};
        ServerApi::execute(ServerEndpoint::logEvents, params)
            .continueWith([=](const ServerApi::Result& task) {
              // Continuations must not run on the HTTP client's network thread, so this counter
              // must stay at zero.
              if (HttpClient::isNetworkThread()) ++*onNetworkThread;
              auto response = task.result().value_or(nullptr);
              (*echoed)[static_cast<std::size_t>(i)] = response && response->dictionary == params;
              ++(*completions)[static_cast<std::size_t>(i)];
            });
      }
    });
  }
  for (auto& sender : senders) sender.join();

  // Waits until every request has completed at least once. The check below then requires exactly
  // once, which catches double completion.
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        for (const auto& count : *completions) {
          if (count == 0) return false;
        }
        return true;
      },
      kWait));
  for (std::size_t i = 0; i < kRequests; ++i) {
    EXPECT_EQ((*completions)[i], 1) << i;
    EXPECT_TRUE((*echoed)[i]) << i;
  }
  EXPECT_EQ(*onNetworkThread, 0);
  EXPECT_EQ(NetworkActivityIndicatorManager::shared().activityCount(), 0);
}

}  // namespace
}  // namespace pulsegram
