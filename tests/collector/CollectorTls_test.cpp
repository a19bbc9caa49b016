/*
 * Tests the collector serving HTTPS with a freshly written self-signed certificate, and the
 * standalone collector program. The fixture writes two unrelated certificates, so each test can
 * check that a client trusting the collector's own certificate connects while one trusting the
 * other, or only the system roots, is refused. The program tests spawn the built binary with its
 * standard output on a pipe, read that output into one accumulated string, and signal the process
 * to stop. TearDown kills any process still alive and closes the pipe.
 */
#include "collector/Collector.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TestCertificates.h"
#include "support/TestSupport.h"

// The collector over TLS, and the collector program as a developer starts it.
namespace pulsegram::collector {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

class CollectorTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second certificate, under another name in the same directory, is trusted by no collector
    // here; it serves as the wrong trust anchor and as the source of a mismatched key.
    certificate = testing::writeSelfSignedCertificate(directory.path());
    other = testing::writeSelfSignedCertificate(directory.path(), "other");
  }

  testing::TemporaryDirectory directory;
  testing::CertificateFiles certificate;
  testing::CertificateFiles other;
};

TEST_F(CollectorTlsTest, ServesHttpsThatVerifiesOnlyAgainstItsOwnCertificate) {
  Collector collector(certificate.certificate, certificate.privateKey);
  ASSERT_TRUE(collector.start());
  EXPECT_EQ(collector.baseUrl(), "https://127.0.0.1:" + std::to_string(collector.port()) + "/sdk/v4/");

  // Verification passes for both the address and the name, so the certificate has to cover both.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    httplib::SSLClient client(host, collector.port());
    client.set_ca_cert_path(certificate.certificate.c_str());
    client.enable_server_certificate_verification(true);
    auto result = client.Post("/sdk/v4/analytics/logevents", R"({"tls":true})", "application/json");
    ASSERT_TRUE(result) << host << ": " << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, R"({"status":"SUCCESS"})");
  }
  // Two: one request per host above; the refused attempts below must not add to it.
  ASSERT_EQ(collector.requestCount("logEvents"), 2u);
  EXPECT_EQ(collector.requests().front().json, nlohmann::json({{"tls", true}}));

  {
    httplib::SSLClient trustsAnother("127.0.0.1", collector.port());
    trustsAnother.set_ca_cert_path(other.certificate.c_str());
    trustsAnother.enable_server_certificate_verification(true);
    auto refused = trustsAnother.Post("/sdk/v4/analytics/logevents", "{}", "application/json");
    // The handshake fails on verification against the other certificate, before any request is
    // sent.
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);
  }
  {
    httplib::SSLClient trustsTheSystem("127.0.0.1", collector.port());
    trustsTheSystem.enable_server_certificate_verification(true);
    // The freshly made self-signed certificate isn't among the system's trusted roots, so
    // verification fails here too.
    EXPECT_FALSE(trustsTheSystem.Post("/sdk/v4/analytics/logevents", "{}", "application/json"));
  }
  {
    httplib::Client plain("127.0.0.1", collector.port());
    // Plain HTTP to the TLS port gets no HTTP answer; the time-out bounds the wait.
    plain.set_read_timeout(5s);
    EXPECT_FALSE(plain.Post("/sdk/v4/analytics/logevents", "{}", "application/json"));
  }
  EXPECT_EQ(collector.requestCount(), 2u);
}

TEST_F(CollectorTlsTest, DropsTlsConnectionsWithoutAnswering) {
  Collector collector(certificate.certificate, certificate.privateKey);
  ASSERT_TRUE(collector.start());
  // Only the next logEvents request is dropped, since a queued reply is used once.
  collector.queueReply("logEvents", Reply::dropped());
  httplib::SSLClient client("127.0.0.1", collector.port());
  client.set_ca_cert_path(certificate.certificate.c_str());
  client.enable_server_certificate_verification(true);
  auto dropped = client.Post("/sdk/v4/analytics/logevents", "{}", "application/json");
  EXPECT_FALSE(dropped);
  auto recovered = client.Post("/sdk/v4/analytics/logevents", "{}", "application/json");
  ASSERT_TRUE(recovered) << httplib::to_string(recovered.error());
  EXPECT_EQ(recovered->status, 200);
}

TEST_F(CollectorTlsTest, RefusesToStartWithoutUsableCertificateFiles) {
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> certificateFile;
    std::optional<std::filesystem::path> keyFile;
  };
  // Each case lacks a loadable certificate with its matching key: a path that doesn't exist, a key
  // from the other certificate, or a key with no certificate.
  const std::vector<Case> cases = {
      {"missing certificate", directory.path() / "absent.crt", certificate.privateKey},
      {"key of another certificate", certificate.certificate, other.privateKey},
      {"key without certificate", std::nullopt, certificate.privateKey},
  };
  for (const auto& c : cases) {
    Collector::Options options;
    options.certificateFile = c.certificateFile;
    options.keyFile = c.keyFile;
    Collector collector(options);
    EXPECT_FALSE(collector.start()) << c.name;
    EXPECT_FALSE(collector.isRunning()) << c.name;
  }
}

// The command-line collector, when it has been built next to the tests.
class CollectorProgramTest : public CollectorTlsTest {
 protected:
  void SetUp() override {
    CollectorTlsTest::SetUp();
    // The program is looked up beside the test binaries' directory. With the variable unset or the
    // file absent, the test is skipped, not failed.
    const char* testBinaries = std::getenv("PULSEGRAM_TEST_BINARY_DIR");
    if (testBinaries)
      program = std::filesystem::path(testBinaries) / ".." / "tools" / "collector" / "pulsegram-collector";
    if (program.empty() || !std::filesystem::exists(program))
      GTEST_SKIP() << "pulsegram-collector isn't built";
  }

  void TearDown() override {
    // A program the test didn't stop is killed and reaped, so it doesn't outlive the test.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (output >= 0) close(output);
  }

  void launch(std::vector<std::string> arguments) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end and the child drops the read end,
    // so only the parent reads.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    arguments.insert(arguments.begin(), program.string());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that read sees end-of-file once the child exits.
    close(pipeEnds[1]);
    output = pipeEnds[0];
    ASSERT_EQ(spawned, 0);
  }

  // Reads the program's output until it contains `text` or the deadline passes.
  bool readUntil(std::string_view text) {
    // Text found by earlier calls stays in printed, so a later call can match it at once.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (printed.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{output, POLLIN, 0};
      // Gives up when the deadline has passed or poll times out or fails; end-of-file or a read
      // error below also ends the wait.
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = read(output, buffer, sizeof buffer);
      if (n <= 0) return false;
      printed.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  int stop() {
    kill(pid, SIGTERM);
    // SIGTERM lets the program shut down on its own and print its summary, unlike TearDown's
    // SIGKILL.
    return waitForExit();
  }

  int waitForExit() {
    int status = 0;
    waitpid(pid, &status, 0);
    // Resetting pid keeps TearDown from signalling a process that has already been reaped.
    pid = -1;
    return status;
  }

  std::filesystem::path program;
  pid_t pid = -1;
  int output = -1;
  std::string printed;
};

TEST_F(CollectorProgramTest, PrintsEachRequestAndServesHttps) {
  launch(
      {"--port", "0", "--cert", certificate.certificate.string(), "--key", certificate.privateKey.string()});
  // Waiting for '/sdk/v4/ ' makes sure the listening address has been printed in full before the
  // port is parsed.
  ASSERT_TRUE(readUntil("/sdk/v4/ ")) << printed;
  const std::string prefix = "listening on https://127.0.0.1:";
  const auto at = printed.find(prefix);
  ASSERT_NE(at, std::string::npos) << printed;
  // stoi stops at the first non-digit, so text such as '8443/sdk/v4/ ...' gives 8443.
  const int port = std::stoi(printed.substr(at + prefix.size()));

  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path(certificate.certificate.c_str());
  client.enable_server_certificate_verification(true);
  // This body is 23 bytes as sent. The program reports that size and prints the body re-serialized
  // compactly as {"events":[1,2]}.
  auto result = client.Post("/sdk/v4/analytics/logevents", "{ \"events\" : [ 1, 2 ] }", "application/json");
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->body, R"({"status":"SUCCESS"})");

  ASSERT_TRUE(readUntil("Debug view: https://127.0.0.1:")) << printed;
  ASSERT_TRUE(readUntil("[1,2]}\n")) << printed;
  EXPECT_NE(
      printed.find(" POST /sdk/v4/analytics/logevents [logEvents] 23 bytes -> 200\n  {\"events\":[1,2]}\n"),
      std::string::npos)
      << printed;
  const int status = stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The summary is read after the exit; the pipe still holds what the program printed before
  // closing its end.
  readUntil("requests\n");
  EXPECT_NE(printed.find("stopped after 1 requests"), std::string::npos) << printed;
}

// Beyond loopback the collector says that others can see and change what it does.
TEST_F(CollectorProgramTest, SaysSoWhenListeningBeyondThisMachine) {
  launch({"--host", "0.0.0.0", "--port", "0"});
  ASSERT_TRUE(readUntil("development tool.")) << printed;
  EXPECT_NE(printed.find("Note: listening on 0.0.0.0, not only on this machine"), std::string::npos)
      << printed;
  const int status = stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(CollectorProgramTest, RejectsBadArguments) {
  // A non-numeric port, a certificate without a key and an unknown option each make the program
  // exit at once with status 2.
  for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
           {"--port", "http"}, {"--cert", certificate.certificate.string()}, {"--bogus"}}) {
    launch(arguments);
    const int status = waitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << arguments.front() << " " << status;
    // Each launch opens a new pipe, so the previous read end is closed here and output reset for
    // TearDown.
    close(output);
    output = -1;
  }
}

}  // namespace
}  // namespace pulsegram::collector
