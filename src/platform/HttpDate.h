#pragma once

#include <optional>
#include <string_view>

#include "platform/Clock.h"

namespace pulsegram::platform {

/// The moment an HTTP date names, in any of the forms HTTP allows (IMF-fixdate such as
/// "Sun, 06 Nov 1994 08:49:37 GMT", the RFC 850 and asctime forms) and the looser ones libcurl
/// accepts. Nothing for text libcurl can't read, empty text included. Thread-safe.
std::optional<TimePoint> parseHttpDate(std::string_view text);

}  // namespace pulsegram::platform
