#include "dispatch/RetryAfter.h"

#include <algorithm>
#include <chrono>

#include "platform/HttpDate.h"

namespace pulsegram {
namespace {

// Far beyond any back-off cap, and small enough that no conversion of it overflows.
constexpr auto kLongestWait = std::chrono::hours(24);

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// HTTP's optional whitespace, plus the line breaks a careless server leaves in.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<platform::Duration> parseRetryAfter(std::string_view header, platform::TimePoint now) {
  const std::string_view value = trimmed(header);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), isDigit)) {
    // Digit by digit with a ceiling, so that no number of digits can overflow.
    constexpr auto kCeiling = std::chrono::duration_cast<std::chrono::seconds>(kLongestWait).count();
    std::chrono::seconds::rep seconds = 0;
    for (char digit : value) {
      seconds = std::min<std::chrono::seconds::rep>(seconds * 10 + (digit - '0'), kCeiling);
    }
    return std::chrono::duration_cast<platform::Duration>(std::chrono::seconds(seconds));
  }
  // Every HTTP date form starts with the day's name; curl would read "-5" or "1.5" as something.
  const bool startsWithLetter =
      (value.front() >= 'A' && value.front() <= 'Z') || (value.front() >= 'a' && value.front() <= 'z');
  if (!startsWithLetter) return std::nullopt;
  const auto date = platform::parseHttpDate(value);
  if (!date) return std::nullopt;
  if (*date <= now) return platform::Duration::zero();
  // In seconds first: dates centuries apart would overflow the clock's unit.
  using std::chrono::seconds;
  const auto apart = std::chrono::duration_cast<seconds>(date->time_since_epoch()) -
                     std::chrono::duration_cast<seconds>(now.time_since_epoch());
  if (apart > kLongestWait) return std::chrono::duration_cast<platform::Duration>(kLongestWait);
  return std::min<platform::Duration>(*date - now, kLongestWait);
}

}  // namespace pulsegram
