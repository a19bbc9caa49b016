// The C host program (c_host.c) run as a child process against this test's collector: it checks
// what it sees itself (printed lines, return values, the user context) and exits with 0 when all
// held; this test checks what reached the server.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "interface/RoadFixture.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using testing::json;

struct ProgramRun {
  bool exitedInTime = false;
  int exitStatus = -1;  // -1 unless it exited by itself
  std::string output;
};

// Runs `program` with `arguments`, its output going to `outputFile`, for at most `deadline`.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::filesystem::path& outputFile, std::chrono::milliseconds deadline) {
  ProgramRun run;
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return run;
  const bool redirected = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                                           O_WRONLY | O_CREAT | O_TRUNC, 0600) == 0 &&
                          posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO) == 0;
  pid_t pid = -1;
  const bool spawned =
      redirected && posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
  (void)posix_spawn_file_actions_destroy(&actions);  // nothing to undo when it fails
  if (!spawned) return run;

  int status = 0;
  run.exitedInTime = testing::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline);
  if (!run.exitedInTime) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (run.exitedInTime && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  std::ifstream in(outputFile);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  return run;
}

std::filesystem::path cHostProgram() {
  const auto directory = testing::environmentValue("PULSEGRAM_TEST_BINARY_DIR");
  return std::filesystem::path(directory.value_or(".")) / "pulsegram_c_host";
}

// The parameters of an event as name to their dictionary without the name.
std::map<std::string, json> parametersOf(const json& event) {
  std::map<std::string, json> parameters;
  for (auto parameter : event.value("parameters", json::array())) {
    auto name = parameter.value("attributeName", "");
    parameter.erase("attributeName");
    parameters.emplace(std::move(name), std::move(parameter));
  }
  return parameters;
}

// The user attributes that arrived, by name, each with the user id of its request.
std::map<std::string, std::pair<json, std::string>> attributesArrived(const collector::Collector& collector) {
  std::map<std::string, std::pair<json, std::string>> attributes;
  for (const auto& body : testing::bodiesOf(collector, "logUserAttributes")) {
    for (auto attribute : body.value("userAttributes", json::array())) {
      attribute.erase("loggedAtTime");
      auto name = attribute.value("name", "");
      attributes.emplace(std::move(name), std::pair(std::move(attribute), body.value("userId", "")));
    }
  }
  return attributes;
}

TEST(CProgram, DrivesTheWholeRoadAndSurvivesEveryMalformedArgument) {
  testing::TemporaryDirectory directory;
  collector::Collector collector;
  ASSERT_TRUE(collector.start());
  const auto dataDirectory = directory.path() / "data";
  std::filesystem::create_directories(dataDirectory);

  const auto run = runProgram(cHostProgram(), {dataDirectory.string(), collector.baseUrl()},
                              directory.path() / "output.txt", 120s);
  ASSERT_TRUE(run.exitedInTime) << run.output;
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(run.output.find("FAILED"), std::string::npos) << run.output;

  // Events: every value type with its server type; slices and repairs as the host meant them.
  auto everyType = testing::eventsNamed(collector, "c_every_type");
  ASSERT_EQ(everyType.size(), 1u);
  const std::map<std::string, json> expected{
      {"folder", {{"dataType", "String"}, {"stringValue", "Work"}}},
      {"title", {{"dataType", "String"}, {"stringValue", "Notes \xE2\x9C\x93"}}},
      {"words", {{"dataType", "Number"}, {"numberValue", 1234567890123.0}}},
      {"delta", {{"dataType", "Number"}, {"numberValue", -7.0}}},
      {"price", {{"dataType", "Number"}, {"numberValue", 9.75}}},
      {"shared", {{"dataType", "Boolean"}, {"booleanValue", true}}},
      {"archived", {{"dataType", "Boolean"}, {"booleanValue", false}}},
      {"due", {{"dataType", "Date"}, {"stringValue", "2022-01-31T12:30:15.250Z"}}},
  };
  EXPECT_EQ(parametersOf(everyType[0]), expected);

  auto bare = testing::eventsNamed(collector, "c_no_parameters");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_TRUE(parametersOf(bare[0]).empty());
  EXPECT_EQ(testing::eventsNamed(collector, "c_empty_list").size(), 1u);
  auto repaired = testing::eventsNamed(collector, "c_repaired_\xEF\xBF\xBD");
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(parametersOf(repaired[0]),
            (std::map<std::string, json>{
                {"bad\xEF\xBF\xBD", {{"dataType", "String"}, {"stringValue", "\xEF\xBF\xBDok"}}}}));

  // Nothing a refused call carried went out.
  for (const auto& event : testing::eventsIn(collector.requests())) {
    EXPECT_FALSE(event.value("name", "").starts_with("refused_")) << event.dump();
  }

  // Attributes, for the guest the configuration made (before the user change).
  const auto attributes = attributesArrived(collector);
  const std::map<std::string, json> expectedAttributes{
      {"seats", {{"name", "seats"}, {"dataType", "Number"}, {"numberValue", 3.0}}},
      {"plan", {{"name", "plan"}, {"dataType", "String"}, {"stringValue", "gold"}}},
      {"trial", {{"name", "trial"}, {"dataType", "Boolean"}, {"booleanValue", true}}},
      {"score", {{"name", "score"}, {"dataType", "Number"}, {"numberValue", 4.5}}},
      {"renewal", {{"name", "renewal"}, {"dataType", "Date"}, {"stringValue", "2022-01-31T12:30:15.250Z"}}},
      {"Email Id", {{"name", "Email Id"}, {"dataType", "String"}, {"stringValue", "ada@example.com"}}},
  };
  ASSERT_EQ(attributes.size(), expectedAttributes.size());
  for (const auto& [name, attribute] : expectedAttributes) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(attributes.contains(name));
    EXPECT_EQ(attributes.at(name).first, attribute);
    EXPECT_NE(attributes.at(name).second, "c-user-42");
  }

  // The user change: authenticated, and the events after it carry the new user.
  bool authenticated = false;
  for (const auto& body : testing::bodiesOf(collector, "authenticateUser")) {
    authenticated = authenticated || body.value("userId", "") == "c-user-42";
  }
  EXPECT_TRUE(authenticated);
  auto afterChange = testing::bodiesWithEvent(collector, "c_after_user_change");
  ASSERT_EQ(afterChange.size(), 1u);
  EXPECT_EQ(afterChange[0].value("userId", ""), "c-user-42");

  // Push: the token's bytes as hex (for the guest, then again for the new user), the notification
  // acknowledged; the one refused (it held itself) was not.
  const auto tokens = collector.deviceTokens();
  ASSERT_FALSE(tokens.empty());
  for (const auto& token : tokens) EXPECT_EQ(token, "deadbeef01");
  EXPECT_EQ(collector.acknowledgedNotificationIds(), std::vector<std::string>{"n-c-17"});

  // The bundle info the host gave, in the device attributes.
  const auto device = testing::bodiesOf(collector, "logDeviceAttributes");
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(device[0]["deviceAttributes"]["App Bundle Identifier"], "io.pulsegram.chost");
  EXPECT_EQ(device[0]["deviceAttributes"]["App Version"], "2.5.0");
}

}  // namespace
}  // namespace pulsegram
