/*
 * Makes 2000 strings with newUuidString and requires each one to be upper-case hex in version-4
 * layout, with 8 to B as the variant digit, and to be unique.
 */
#include "platform/Uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace pulsegram::platform {
namespace {

TEST(UuidTest, UpperCaseVersionFourTextAndNoRepeats) {
  const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto text = newUuidString();
    ASSERT_TRUE(std::regex_match(text, shape)) << text;
    ASSERT_TRUE(seen.insert(text).second) << text;
  }
}

}  // namespace
}  // namespace pulsegram::platform
