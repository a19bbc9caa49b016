/*
 * Tests HttpClient against in-process HttpTestServer instances and bare loopback sockets. They
 * check request shape, response handling, URL rules, connection reuse, where continuations run,
 * and the error code each transport failure produces. awaitResponse and awaitError block up to
 * kWait on a Task and record unexpected outcomes as failures. They return default values so the
 * test can go on. expectTransportError checks the domain, code, description and failing URL that
 * each transport error carries. Some tests change process-wide state (http_proxy, the global CA
 * file) and put it back before they end.
 */
#include "platform/HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/HttpTestServer.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace pulsegram::platform {
namespace {

using testing::HttpTestServer;

// Caps every wait. Tests that expect a time-out set far shorter options, so this only keeps a hang
// from stalling the run.
constexpr auto kWait = std::chrono::seconds(20);

// CURLcode values the client reports as error codes.
constexpr long kUnsupportedProtocol = 1;
constexpr long kURLMalformed = 3;
constexpr long kCouldNotConnect = 7;
constexpr long kWriteError = 23;
constexpr long kTimedOut = 28;
constexpr long kSSLConnectError = 35;
constexpr long kPeerFailedVerification = 60;
constexpr long kBadFunctionArgument = 43;
constexpr long kGotNothing = 52;
constexpr long kReceiveError = 56;
constexpr long kCACertBadFile = 77;

// Records a failure if the task doesn't finish or faults, then returns an empty HttpResponse. That
// way the expectations that follow report a mismatch instead of reading an absent value.
HttpResponse awaitResponse(const Task<HttpResponse>& task) {
  EXPECT_TRUE(task.waitFor(kWait));
  if (auto error = task.error()) ADD_FAILURE() << error->description;
  return task.result().value_or(HttpResponse{});
}

Error awaitError(const Task<HttpResponse>& task) {
  EXPECT_TRUE(task.waitFor(kWait));
  EXPECT_TRUE(task.isFaulted());
  return task.error().value_or(Error{});
}

// Every transport error must carry a non-empty localized description and name the URL it failed on
// under kFailingURLStringKey.
void expectTransportError(const Error& error, long code, const std::string& url) {
  EXPECT_EQ(error.domain, kHttpClientErrorDomain);
  EXPECT_EQ(error.code, code) << error.localizedDescription;
  EXPECT_FALSE(error.localizedDescription.empty());
  EXPECT_EQ(error.userInfoValue(kFailingURLStringKey), url);
}

/// A loopback socket bound to a port; it listens only when asked, and then accepts connections
/// and closes them at once without answering.
class RawSocket {
 public:
  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname reads back.
  // Until listen is called, connections to it are refused.
  RawSocket() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Shutting down and closing the socket makes the blocked accept fail. The accept thread then
  // returns and the join can finish.
  ~RawSocket() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  int port() const { return port_; }

  // Each accepted connection is closed without reading. The thread copies the descriptor rather
  // than capturing this.
  void acceptAndClose() {
    listen(fd_, 8);
    thread_ = std::thread([fd = fd_] {
      for (;;) {
        int connection = accept(fd, nullptr, nullptr);
        if (connection < 0) return;
        close(connection);
      }
    });
  }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// The body has odd spacing, a tab, multibyte bytes and a trailing zero in 1.50, so any
// re-serialising would change it. The server must receive it byte for byte, with the default
// Content-Type and no Authorization header.
TEST(HttpClientTest, PostsTheBodyUnchangedAsJson) {
  HttpTestServer server(HttpTestServer::reply(200, R"({"ok":true})"));
  const std::string body = "{ \"name\" :\t\"caf\xC3\xA9\",\"n\":1.50 }";
  HttpClient client;

  auto response = awaitResponse(client.post(server.baseURL() + "sdk/v4/analytics/logevents", body));

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"ok":true})");
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  ASSERT_EQ(server.receivedCount(), 1u);
  auto received = server.received().front();
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.path, "/sdk/v4/analytics/logevents");
  EXPECT_EQ(received.body, body);
  EXPECT_EQ(received.headers.count("Content-Type"), 1u);
  EXPECT_EQ(received.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(received.headers.count("Authorization"), 0u);
}

// The caller's lowercase content-type replaces the default instead of being sent beside it.
// Exactly one Content-Type arrives, with the caller's value.
TEST(HttpClientTest, SendsTheCallersHeadersAndContentType) {
  HttpTestServer server;
  HttpClient client;

  awaitResponse(client.post(server.baseURL(), "{}",
                            {{"X-Trace", "abc"}, {"content-type", "application/json; charset=utf-8"}}));

  auto received = server.received().at(0);
  EXPECT_EQ(received.headers.find("X-Trace")->second, "abc");
  EXPECT_EQ(received.headers.count("Content-Type"), 1u);
  EXPECT_EQ(received.headers.find("Content-Type")->second, "application/json; charset=utf-8");
}

// The cases are CR/LF in a value, a newline in a name, a colon in a name, and an empty name. Each
// is refused with kBadFunctionArgument before anything is sent, so the server counts no requests.
TEST(HttpClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  HttpTestServer server;
  HttpClient client;
  for (const HttpClient::Headers& headers : std::vector<HttpClient::Headers>{
           {{"X-A", "1\r\nX-Injected: 2"}}, {{"X-A\nB", "1"}}, {{"X-A: 1", "2"}}, {{"", "1"}}}) {
    expectTransportError(awaitError(client.post(server.baseURL(), "{}", headers)), kBadFunctionArgument,
                         server.baseURL());
  }
  EXPECT_EQ(server.receivedCount(), 0u);
}

// A 503 resolves as a response, not an error. Header lookup ignores case, and an absent header
// gives nullopt.
TEST(HttpClientTest, AnyStatusIsAnAnswerWithItsHeaders) {
  HttpTestServer server(
      HttpTestServer::reply(503, R"({"error":"busy"})", "application/json", {{"Retry-After", "7"}}));
  HttpClient client;

  auto response = awaitResponse(client.post(server.baseURL(), "{}"));

  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, R"({"error":"busy"})");
  EXPECT_EQ(response.header("retry-after"), "7");
  EXPECT_EQ(response.header("RETRY-AFTER"), "7");
  EXPECT_EQ(response.header("X-Missing"), std::nullopt);
}

// checkURL judges a URL without sending. It accepts https to any host, and plain http only to
// loopback forms: 127.x.x.x, localhost in any case, and [::1]. Plain http elsewhere, look-alike
// names that merely begin with a loopback form, and other schemes get kUnsupportedProtocol. A URL
// with no scheme, or an empty one, gets kURLMalformed.
TEST(HttpClientTest, ChecksURLsWithoutSending) {
  for (const char* url : {"https://api.example.com/sdk/v4/", "http://127.0.0.1:1/", "http://127.9.8.7/x",
                          "http://localhost:8080/", "http://LOCALHOST/", "http://[::1]:8080/"}) {
    EXPECT_TRUE(HttpClient::checkURL(url).ok()) << url;
  }
  struct Refused {
    const char* url;
    long code;
  };
  for (auto [url, code] :
       {Refused{"http://api.example.com/", kUnsupportedProtocol},
        Refused{"http://10.0.0.1/", kUnsupportedProtocol}, Refused{"http://128.0.0.1/", kUnsupportedProtocol},
        Refused{"http://[::2]/", kUnsupportedProtocol},
        Refused{"http://localhost.example.com/", kUnsupportedProtocol},
        Refused{"http://127.0.0.1.example.com/", kUnsupportedProtocol},
        Refused{"ftp://127.0.0.1/", kUnsupportedProtocol},
        Refused{"file:///etc/passwd", kUnsupportedProtocol}, Refused{"api.example.com/sdk/", kURLMalformed},
        Refused{"", kURLMalformed}}) {
    auto checked = HttpClient::checkURL(url);
    ASSERT_FALSE(checked.ok()) << url;
    expectTransportError(checked.error(), code, url);
  }
}

// A proxy in the environment would carry any plain-HTTP request that left the client; it must
// see nothing, while loopback requests bypass it.
TEST(HttpClientTest, PlainHttpToARemoteHostIsNeverSent) {
  HttpTestServer proxy;
  HttpTestServer target;
  // Set before the client is made and removed after its last request, so every request below runs
  // with the proxy in the environment.
  setenv("http_proxy", proxy.baseURL().c_str(), 1);
  HttpClient client;

  for (const char* url : {"http://api.example.com/sdk/v4/analytics/logevents", "http://10.1.2.3/"}) {
    expectTransportError(awaitError(client.post(url, "{}")), kUnsupportedProtocol, url);
  }
  // Loopback requests must go straight to the target: it counts one, and the proxy counts none.
  awaitResponse(client.post(target.baseURL(), "{}"));
  unsetenv("http_proxy");

  EXPECT_EQ(proxy.seenCount(), 0u);
  EXPECT_EQ(target.receivedCount(), 1u);
}

// With keep-alive, three requests all arriving from one client port means one connection was
// reused.
TEST(HttpClientTest, ReusesItsConnection) {
  HttpTestServer server(HttpTestServer::reply(200, "{}"), /*keepAlive=*/true);
  HttpClient client;
  std::set<int> ports;
  for (int i = 0; i < 3; ++i) awaitResponse(client.post(server.baseURL(), "{}"));
  for (const auto& received : server.received()) ports.insert(received.remotePort);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(HttpClientTest, ConcurrentRequestsEachCompleteOnceOffTheNetworkThread) {
  HttpTestServer server(
      [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.body, "application/json");
      },
      /*keepAlive=*/true);
  HttpClient client;
  constexpr int kRequests = 64;
  struct Tally {
    std::atomic<int> completions{0};
    std::atomic<bool> matched{false};
  };
  // Each request owns the slot at its index. Every continuation captures tallies by value, so the
  // vector lives as long as any continuation that holds it.
  auto tallies = std::make_shared<std::vector<Tally>>(kRequests);
  std::atomic<int> onNetworkThread{0};
  std::atomic<int> onCallingThread{0};
  const auto callingThread = std::this_thread::get_id();

  std::vector<std::thread> senders;
  for (int sender = 0; sender < 4; ++sender) {
    senders.emplace_back([&, sender] {
      // Four senders split the 64 requests by stride: sender 1 sends 1, 5, 9, and so on up to 61.
      for (int i = sender; i < kRequests; i += 4) {
        std::string body = R"({"i":)" + std::to_string(i) + "}";
        client.post(server.baseURL(), body)
            .continueWith([&, tallies, i, body](const Task<HttpResponse>& task) {
              // Continuations must run neither on the client's network thread nor on the test's
              // own thread.
              if (HttpClient::isNetworkThread()) ++onNetworkThread;
              if (std::this_thread::get_id() == callingThread) ++onCallingThread;
              auto& tally = (*tallies)[static_cast<std::size_t>(i)];
              tally.matched = task.result() && task.result()->status == 200 && task.result()->body == body;
              ++tally.completions;
            });
      }
    });
  }
  for (auto& sender : senders) sender.join();

  auto allDone = [&] {
    for (const auto& tally : *tallies) {
      if (tally.completions == 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(testing::waitUntil(allDone, kWait));
  // A count of exactly one shows no request completed twice. matched shows each response echoed
  // its own body, so answers were not swapped between concurrent requests.
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ((*tallies)[static_cast<std::size_t>(i)].completions, 1) << i;
    EXPECT_TRUE((*tallies)[static_cast<std::size_t>(i)].matched) << i;
  }
  EXPECT_EQ(onNetworkThread, 0);
  EXPECT_EQ(onCallingThread, 0);
  EXPECT_EQ(server.receivedCount(), static_cast<std::size_t>(kRequests));
}

TEST(HttpClientTest, RefusedConnectionFaults) {
  RawSocket closed;  // bound, not listening: connecting is refused
  std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/sdk/v4/analytics/logevents";
  // The port is bound but not listening, so the connect is refused and reported as
  // kCouldNotConnect.
  expectTransportError(awaitError(HttpClient().post(url, "{}")), kCouldNotConnect, url);
}

TEST(HttpClientTest, DroppedConnectionFaults) {
  RawSocket dropping;
  dropping.acceptAndClose();
  std::string url = "http://127.0.0.1:" + std::to_string(dropping.port()) + "/";
  auto error = awaitError(HttpClient().post(url, "{}"));
  // Closed before or after reading the request: nothing received, or a reset connection.
  EXPECT_TRUE(error.code == kGotNothing || error.code == kReceiveError) << error.localizedDescription;
  EXPECT_EQ(error.domain, kHttpClientErrorDomain);
}

TEST(HttpClientTest, TimesOutWhenTheServerIsTooSlow) {
  HttpTestServer server;
  // The handler holds its answer, so the 300ms total time-out expires first and the request faults
  // with kTimedOut.
  server.setHandler([&](const httplib::Request&, httplib::Response& response) {
    server.waitForRelease();
    response.set_content("{}", "application/json");
  });
  HttpOptions options;
  options.totalTimeout = std::chrono::milliseconds(300);
  HttpClient client(options);

  expectTransportError(awaitError(client.post(server.baseURL(), "{}")), kTimedOut, server.baseURL());
}

// A server that takes the request and holds its answer is given up on after the stall time-out,
// long before the total time-out.
TEST(HttpClientTest, GivesUpOnATransferThatMakesNoProgress) {
  HttpTestServer server;
  server.setHandler([&](const httplib::Request&, httplib::Response& response) {
    server.waitForRelease();
    response.set_content("{}", "application/json");
  });
  HttpOptions options;
  // Only the stall time-out is set. The 30s bound below shows it ended the request, not a later
  // limit.
  options.stallTimeout = std::chrono::seconds(1);
  HttpClient client(options);
  const auto begin = std::chrono::steady_clock::now();
  expectTransportError(awaitError(client.post(server.baseURL(), "{}")), kTimedOut, server.baseURL());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

TEST(HttpClientTest, RefusesAnOversizedBody) {
  // 4098 bytes against a 1024-byte limit. The client gives up with kWriteError instead of
  // returning part of the body.
  HttpTestServer server(HttpTestServer::reply(200, std::string(4096, ' ') + "{}"));
  HttpOptions options;
  options.maxResponseBodySize = 1024;

  expectTransportError(awaitError(HttpClient(options).post(server.baseURL(), "{}")), kWriteError,
                       server.baseURL());
}

TEST(HttpClientTest, TlsFailureFaults) {
  HttpTestServer plain;  // speaks no TLS
  // https to a server that speaks no TLS fails the handshake with kSSLConnectError.
  std::string url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/";
  expectTransportError(awaitError(HttpClient().post(url, "{}")), kSSLConnectError, url);
}

TEST(HttpClientTest, UsesTheConfiguredCaFile) {
  HttpTestServer plain;
  testing::TemporaryDirectory directory;
  std::string url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/";
  std::string missing = (directory.path() / "missing-ca.pem").string();

  HttpClient::setCaFile(missing);
  auto viaGlobal = awaitError(HttpClient().post(url, "{}"));
  // Clears the global setting before the options case, so the second error comes from
  // options.caFile alone. The last check confirms the global reads back empty.
  HttpClient::setCaFile("");
  HttpOptions options;
  options.caFile = missing;
  auto viaOptions = awaitError(HttpClient(options).post(url, "{}"));

  expectTransportError(viaGlobal, kCACertBadFile, url);
  expectTransportError(viaOptions, kCACertBadFile, url);
  EXPECT_EQ(HttpClient::caFile(), "");
}

// Writes two self-signed certificates, and the server presents the first. TearDown clears the
// global CA file that tests may set.
class HttpClientTlsTest : public ::testing::Test {
 protected:
  void TearDown() override { HttpClient::setCaFile(""); }

  testing::TemporaryDirectory directory;
  testing::CertificateFiles certificate = testing::writeSelfSignedCertificate(directory.path());
  testing::CertificateFiles other = testing::writeSelfSignedCertificate(directory.path(), "other");
  HttpTestServer server{HttpTestServer::reply(200, R"({"ok":true})"), false, certificate};
};

// Verification passes when either the per-client option or the global setting names the server's
// own certificate.
TEST_F(HttpClientTlsTest, VerifiesTheServerAgainstTheNamedCaFile) {
  HttpOptions options;
  options.caFile = certificate.certificate.string();
  auto viaOptions =
      awaitResponse(HttpClient(options).post(server.baseURL() + "sdk/v4/analytics/logevents", "{}"));
  HttpClient::setCaFile(certificate.certificate.string());
  auto viaGlobal = awaitResponse(HttpClient().post(server.baseURL(), "{}"));

  EXPECT_EQ(viaOptions.status, 200);
  EXPECT_EQ(viaOptions.body, R"({"ok":true})");
  EXPECT_EQ(viaGlobal.status, 200);
  EXPECT_EQ(server.receivedCount(), 2u);
}

TEST_F(HttpClientTlsTest, RejectsAServerItCannotVerify) {
  // The system's store, then a CA file that doesn't vouch for this server.
  expectTransportError(awaitError(HttpClient().post(server.baseURL(), "{}")), kPeerFailedVerification,
                       server.baseURL());
  HttpOptions options;
  options.caFile = other.certificate.string();
  expectTransportError(awaitError(HttpClient(options).post(server.baseURL(), "{}")), kPeerFailedVerification,
                       server.baseURL());
  // Neither failed verification leaves anything seen by the server.
  EXPECT_EQ(server.seenCount(), 0u);
}

}  // namespace
}  // namespace pulsegram::platform
