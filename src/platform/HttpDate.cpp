#include "platform/HttpDate.h"

#include <chrono>
#include <string>

#include <curl/curl.h>

namespace pulsegram::platform {

std::optional<TimePoint> parseHttpDate(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // curl_getdate reads a NUL-terminated string: an embedded NUL would silently end the date.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  const time_t seconds = curl_getdate(terminated.c_str(), nullptr);
  // -1 is curl's "can't parse"; it is also 1969-12-31T23:59:59, which no server sends.
  if (seconds == -1) return std::nullopt;
  // The clock's nanoseconds end in 2262; a later date is as good as never for a wait.
  constexpr auto kLatest =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max().time_since_epoch());
  constexpr auto kEarliest =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::min().time_since_epoch());
  const std::chrono::seconds since{static_cast<std::chrono::seconds::rep>(seconds)};
  if (since > kLatest || since < kEarliest) return std::nullopt;
  return TimePoint{std::chrono::duration_cast<Duration>(since)};
}

}  // namespace pulsegram::platform
