/*
 * Answers locale and time zone questions through ICU, and lets the host override the locale and
 * time zone identifiers for the whole process. The two overrides live in one never-deleted object,
 * and its mutex guards both strings. Each setter also advances an atomic generation, so a holder
 * of a cached formatter can compare `localeGeneration()` and rebuild when it moves. The language,
 * region, currency and date queries each resolve the current identifier afresh on every call, so
 * an override takes effect on the next query.
 */
#include "platform/Locale.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/ucurr.h>
#include <unicode/unistr.h>

namespace pulsegram::platform {
namespace {

struct Overrides {
  std::mutex mutex;  // guards locale and timeZone
  std::string locale;
  std::string timeZone;
  // Starts at 1. It is incremented on every set, even one that stores the same or an empty
  // identifier, so every override call invalidates caches.
  std::atomic<std::uint64_t> generation{1};
};

Overrides& overrides() {
  // Never deleted, so it stays valid for code that runs during static destruction.
  static auto* instance = new Overrides;
  return *instance;
}

// ICU reports a missing subtag as an empty string. For example, "en" has the country "", so
// `regionCode()` returns nullopt for it.
std::optional<std::string> nonEmpty(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string currentLocaleIdentifier() {
  {
    std::lock_guard lock(overrides().mutex);
    // An empty override means "none", which is why setting an empty identifier restores ICU's
    // default locale.
    if (!overrides().locale.empty()) return overrides().locale;
  }
  return icu::Locale::getDefault().getName();
}

void setCurrentLocaleIdentifier(std::string identifier) {
  std::lock_guard lock(overrides().mutex);
  overrides().locale = std::move(identifier);
  overrides().generation.fetch_add(1);
}

std::string currentTimeZoneIdentifier() {
  {
    std::lock_guard lock(overrides().mutex);
    if (!overrides().timeZone.empty()) return overrides().timeZone;
  }
  // `detectHostTimeZone` hands back a new zone that the caller owns; the unique_ptr deletes it
  // when the function returns.
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  icu::UnicodeString id;
  zone->getID(id);
  std::string text;
  id.toUTF8String(text);
  return text;
}

void setCurrentTimeZoneIdentifier(std::string identifier) {
  std::lock_guard lock(overrides().mutex);
  overrides().timeZone = std::move(identifier);
  overrides().generation.fetch_add(1);
}

std::uint64_t localeGeneration() { return overrides().generation.load(); }

std::optional<std::string> languageCode() {
  return nonEmpty(icu::Locale::createFromName(currentLocaleIdentifier().c_str()).getLanguage());
}

std::optional<std::string> regionCode() {
  return nonEmpty(icu::Locale::createFromName(currentLocaleIdentifier().c_str()).getCountry());
}

std::optional<std::string> currencyCode() {
  UErrorCode status = U_ZERO_ERROR;
  UChar buffer[4] = {};
  // The buffer holds a three-letter ISO 4217 code plus a terminator. An error, or any length other
  // than 3, gives nullopt instead of a partial code.
  int32_t length = ucurr_forLocale(currentLocaleIdentifier().c_str(), buffer, 4, &status);
  if (U_FAILURE(status) || length != 3) return std::nullopt;
  std::string code;
  icu::UnicodeString(buffer, length).toUTF8String(code);
  return code;
}

std::optional<std::string> mediumDateText(std::int64_t millisecondsSinceEpoch) {
  // Built per call so that a changed locale, time zone or TZ variable is always honoured.
  const icu::Locale locale = icu::Locale::createFromName(currentLocaleIdentifier().c_str());
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale));
  if (!format) return std::nullopt;  // ICU without locale data
  // `adoptTimeZone` takes ownership of the zone created from the current identifier, so nothing
  // here deletes it.
  format->adoptTimeZone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(currentTimeZoneIdentifier())));
  icu::UnicodeString text;
  // ICU's UDate counts milliseconds since the epoch as a double, so the cast keeps the unit.
  format->format(static_cast<UDate>(millisecondsSinceEpoch), text);
  std::string description;
  text.toUTF8String(description);
  return description;
}

}  // namespace pulsegram::platform
