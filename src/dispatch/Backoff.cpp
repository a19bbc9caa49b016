/*
 * Derives the queue's back-off after failures and its hold after an answer, both capped at
 * kLongest.
 */
#include "dispatch/Backoff.h"

#include <algorithm>

namespace pulsegram {

platform::Duration Backoff::next(platform::Duration current) {
  if (current <= platform::Duration::zero()) return kFirst;
  // From 1s: 2, 4 … 64, then 120 instead of 128.
  return current >= kLongest / 2 ? kLongest : current * 2;
}

platform::Duration Backoff::wait(platform::Duration backoff, std::optional<platform::Duration> retryAfter) {
  const auto asked =
      std::clamp(retryAfter.value_or(platform::Duration::zero()), platform::Duration::zero(), kLongest);
  return std::min(std::max(backoff, asked), kLongest);
}

}  // namespace pulsegram
