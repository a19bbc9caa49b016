#pragma once

#include <optional>
#include <string_view>

#include "platform/Clock.h"

namespace pulsegram {

/// How long a Retry-After header asks the client to wait, read at `now`: delta-seconds (digits
/// only; anything above a day counts as a day) or an HTTP date (the time from `now` until then,
/// zero for a date already past). Whitespace around the value is ignored. Nothing for any other
/// text. Pure and thread-safe.
std::optional<platform::Duration> parseRetryAfter(std::string_view header, platform::TimePoint now);

}  // namespace pulsegram
