#include "support/Logging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/AppSupport.h"
#include "support/CapturedRemoteLog.h"
#include "support/TestSupport.h"
#include "support/VxError.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;

TEST(VxLELoggerTest, LineWithoutErrorHasLabelVersionAndMessage) {
  testing::CapturedRemoteLog capture;
  VxLELogger::serverError.log("Could not update device token to server.");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            "Server Error: Version: 1.0 Dev Description: Could not update device token to server.");
}

TEST(VxLELoggerTest, ComposesErrorAndExceptionSegmentsInOrder) {
  auto error = bridgedError(ServerResultError::improperJSON(1));
  auto line = VxLELogger::compose("Information", "", "Service logEvents had an error.", error, std::nullopt);
  EXPECT_EQ(line, "Information: Version:  Error: 1 " + error.description + " " + error.localizedDescription +
                      " Dev Description: Service logEvents had an error.");

  Exception exception{"NSRangeException", "", std::nullopt};
  EXPECT_EQ(VxLELogger::compose("App Error", "1.0", "m", std::nullopt, exception),
            "App Error: Version: 1.0 Exception: NSRangeException   Dev Description: m");
  EXPECT_EQ(VxLELogger::information.label(), "Information");
  EXPECT_EQ(VxLELogger::appError.label(), "App Error");
}

TEST(VxLogTest, PrintsOnlyWhileEnabled) {
  testing::CapturedPrint print;
  VxLog::log("hidden");
  VxLog::isConsoleLogEnabled = true;
  VxLog::log("Worker Created With Requests Count:2");
  VxLog::isConsoleLogEnabled = false;
  EXPECT_EQ(print.lines(), std::vector<std::string>{"Worker Created With Requests Count:2"});
}

TEST(LELogTest, DefaultDeliveryAppendsToACappedFileWithoutGrowingWithoutBound) {
  testing::TemporaryDirectory directory;
  platform::setApplicationSupportDirectory(directory.path());
  LELog::sharedInstance().setToken("token");
  std::string line(10'000, 'x');
  for (int i = 0; i < 300; ++i) {
    LELog::sharedInstance().log(line);
    if (i % 50 == 0) {
      ASSERT_TRUE(LELog::sharedInstance().flush(10s));
    }
  }
  ASSERT_TRUE(LELog::sharedInstance().flush(10s));
  auto logs = directory.path() / "Logs";
  auto total =
      std::filesystem::file_size(logs / "remote.log") +
      (std::filesystem::exists(logs / "remote.log.1") ? std::filesystem::file_size(logs / "remote.log.1")
                                                      : 0);
  EXPECT_GT(total, 0u);
  EXPECT_LE(total, 2 * LELog::kMaxFileBytes + line.size() + 1);
  EXPECT_EQ(LELog::sharedInstance().token(), "token");
  platform::setApplicationSupportDirectory({});
}

}  // namespace
}  // namespace pulsegram
