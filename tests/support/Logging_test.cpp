/*
 * Tests the logging helpers by capturing their output. Remote log lines are built as a label, then
 * a version, then optional error and exception segments, then the developer description. Console
 * logging prints only while its flag is on. The remote log's file delivery caps each file, so the
 * files stay bounded however much is written.
 */
#include "support/Logging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/AppSupport.h"
#include "support/CapturedRemoteLog.h"
#include "support/LibraryError.h"
#include "support/TestSupport.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;

TEST(RemoteLoggerTest, LineWithoutErrorHasLabelVersionAndMessage) {
  testing::CapturedRemoteLog capture;
  RemoteLogger::serverError.log("Could not update device token to server.");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            "Server Error: Version: 1.0 Dev Description: Could not update device token to server.");
}

// An empty version still leaves the "Version:" field and its spacing, hence the double space
// before "Error:". The error segment carries the code, the description and the localized
// description, in that order.
TEST(RemoteLoggerTest, ComposesErrorAndExceptionSegmentsInOrder) {
  auto error = bridgedError(ServerResultError::improperJSON(1));
  auto line =
      RemoteLogger::compose("Information", "", "Service logEvents had an error.", error, std::nullopt);
  EXPECT_EQ(line, "Information: Version:  Error: 1 " + error.description + " " + error.localizedDescription +
                      " Dev Description: Service logEvents had an error.");

  Exception exception{"NSRangeException", "", std::nullopt};
  // Empty exception fields still leave their separating spaces, so three spaces follow the
  // exception name.
  EXPECT_EQ(RemoteLogger::compose("App Error", "1.0", "m", std::nullopt, exception),
            "App Error: Version: 1.0 Exception: NSRangeException   Dev Description: m");
  EXPECT_EQ(RemoteLogger::information.label(), "Information");
  EXPECT_EQ(RemoteLogger::appError.label(), "App Error");
}

TEST(ConsoleLogTest, PrintsOnlyWhileEnabled) {
  testing::CapturedPrint print;
  // Logged while the flag is off, so it must not show up. The flag is cleared again after use so
  // that later tests start with console logging off.
  ConsoleLog::log("hidden");
  ConsoleLog::isConsoleLogEnabled = true;
  ConsoleLog::log("Worker Created With Requests Count:2");
  ConsoleLog::isConsoleLogEnabled = false;
  EXPECT_EQ(print.lines(), std::vector<std::string>{"Worker Created With Requests Count:2"});
}

TEST(LELogTest, DefaultDeliveryAppendsToACappedFileWithoutGrowingWithoutBound) {
  testing::TemporaryDirectory directory;
  platform::setApplicationSupportDirectory(directory.path());
  RemoteLog::sharedInstance().setToken("token");
  std::string line(10'000, 'x');
  // 300 lines of 10,000 bytes come to about 3 MB, far above one file's cap. Flushing every 50
  // lines makes writing and rotation interleave.
  for (int i = 0; i < 300; ++i) {
    RemoteLog::sharedInstance().log(line);
    if (i % 50 == 0) {
      ASSERT_TRUE(RemoteLog::sharedInstance().flush(10s));
    }
  }
  ASSERT_TRUE(RemoteLog::sharedInstance().flush(10s));
  auto logs = directory.path() / "Logs";
  auto total =
      std::filesystem::file_size(logs / "remote.log") +
      (std::filesystem::exists(logs / "remote.log.1") ? std::filesystem::file_size(logs / "remote.log.1")
                                                      : 0);
  EXPECT_GT(total, 0u);
  // At most two files are kept. One of them may pass the cap by the single line, plus its newline,
  // that crossed it.
  EXPECT_LE(total, 2 * RemoteLog::kMaxFileBytes + line.size() + 1);
  EXPECT_EQ(RemoteLog::sharedInstance().token(), "token");
  // Clears the support directory so that later tests do not write into this temporary one, which
  // is removed at scope end.
  platform::setApplicationSupportDirectory({});
}

}  // namespace
}  // namespace pulsegram
