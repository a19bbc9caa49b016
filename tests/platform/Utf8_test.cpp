/*
 * Checks that cutToGraphemes keeps at most limit grapheme clusters, never splitting a combining
 * accent or a flag's pair of regional indicators, and that it sets wasCut only when something was
 * dropped.
 */
#include "platform/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pulsegram::platform {
namespace {

TEST(CutToGraphemesTest, CutsAtClusterBoundariesAndReportsWhetherItCut) {
  struct Row {
    std::string text;
    std::size_t limit;
    std::string expected;
    bool wasCut;
  };
  const std::vector<Row> rows = {
      {"", 0, "", false},
      {"abc", 0, "", true},
      {"abc", 3, "abc", false},
      {"abcd", 3, "abc", true},
      {"e\u0301e\u0301", 1, "e\u0301", true},
      {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 1, "\U0001F1EB\U0001F1F7", true},
  };
  for (const auto& row : rows) {
    // Starting wasCut at the opposite of the expected value proves that the function sets it.
    bool wasCut = !row.wasCut;
    EXPECT_EQ(cutToGraphemes(row.text, row.limit, wasCut), row.expected) << row.text;
    EXPECT_EQ(wasCut, row.wasCut) << row.text;
  }
}

}  // namespace
}  // namespace pulsegram::platform
