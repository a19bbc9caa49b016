#pragma once

#include <chrono>
#include <optional>

#include "platform/Clock.h"

namespace pulsegram {

/// How long the queue holds its sends after failures: pure arithmetic over durations, with no
/// clock and no state, so the schedule can be read (and tested) as a table.
struct Backoff {
  static constexpr platform::Duration kFirst = std::chrono::seconds(1);
  /// The longest wait, whatever the failures or the server ask: the queue's tick.
  static constexpr platform::Duration kLongest = std::chrono::seconds(120);

  /// The back-off after a failed round begun with `current` in force (zero: none): `kFirst`,
  /// then twice the one before, at most `kLongest`.
  static platform::Duration next(platform::Duration current);

  /// How long to hold every send after a failed answer: the back-off in force, or the server's
  /// Retry-After when that asks for longer (at most `kLongest`).
  static platform::Duration wait(platform::Duration backoff, std::optional<platform::Duration> retryAfter);
};

}  // namespace pulsegram
