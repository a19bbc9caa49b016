// Retry-After values from arbitrary bytes, read at an arbitrary moment: never overflows, never
// asks for a negative wait or one longer than a day.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "dispatch/RetryAfter.h"
#include "platform/HttpDate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pulsegram;
  fuzz::FuzzInput input(data, size);
  const platform::TimePoint now{std::chrono::nanoseconds(input.number<std::int64_t>())};
  const std::string header = input.rest();
  (void)platform::parseHttpDate(header);
  const auto wait = parseRetryAfter(header, now);
  if (wait && (*wait < platform::Duration::zero() || *wait > std::chrono::hours(24))) std::abort();
  return 0;
}
