/*
 * Checks that language, region and currency codes follow setCurrentLocaleIdentifier, and that a
 * time-zone override raises localeGeneration and can be cleared.
 */
#include "platform/Locale.h"

#include <gtest/gtest.h>

namespace pulsegram::platform {
namespace {

TEST(LocaleTest, CodesFollowTheCurrentLocale) {
  struct Case {
    const char* locale;
    std::optional<std::string> language, region, currency;
  };
  // "fr" names no region, so region and currency are both expected to be absent.
  const Case cases[] = {
      {"de_DE", "de", "DE", "EUR"},
      {"ja_JP", "ja", "JP", "JPY"},
      {"en_IN", "en", "IN", "INR"},
      {"fr", "fr", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    setCurrentLocaleIdentifier(c.locale);
    EXPECT_EQ(currentLocaleIdentifier(), c.locale);
    EXPECT_EQ(languageCode(), c.language) << c.locale;
    EXPECT_EQ(regionCode(), c.region) << c.locale;
    EXPECT_EQ(currencyCode(), c.currency) << c.locale;
  }
  // The empty identifier clears the override, so later tests see the default locale.
  setCurrentLocaleIdentifier("");
}

TEST(LocaleTest, OverridesBumpTheGenerationAndCanBeUndone) {
  auto before = localeGeneration();
  setCurrentTimeZoneIdentifier("Asia/Kolkata");
  EXPECT_EQ(currentTimeZoneIdentifier(), "Asia/Kolkata");
  EXPECT_GT(localeGeneration(), before);
  setCurrentTimeZoneIdentifier("");
  // With the override cleared, the current zone falls back to some non-empty identifier.
  EXPECT_NE(currentTimeZoneIdentifier(), "");
}

}  // namespace
}  // namespace pulsegram::platform
