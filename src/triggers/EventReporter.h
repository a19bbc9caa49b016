#pragma once

#include <optional>
#include <string>

#include <pulsegram/Value.h>

namespace pulsegram {

/// Where events enter the road. The host's events pass the configuration guard, have their
/// names cut to 40 characters (with a warning) and go to the batcher; the library's own events
/// (sessions, install) skip the guard and the cut and go out at once as a request of their own.
/// Either way an event whose parameters can't be typed is refused with a printed line. Names are
/// repaired UTF-8 from here on. Thread-safe; returns once the event is durable.
class EventReporter {
 public:
  static constexpr std::size_t kEventNameLimit = 40;

  /// An event the host logged.
  static void log(const std::string& name, const std::optional<Parameters>& parameters);

  /// One of the library's own events, queued at once, bypassing the batcher.
  static void logNow(const std::string& name, const std::optional<Parameters>& parameters);
};

}  // namespace pulsegram
