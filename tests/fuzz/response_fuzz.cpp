// An HTTP answer (status, headers, body) from arbitrary bytes, made into a response or an error
// as the transport does, and its Retry-After read as the queue reads it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "FuzzInput.h"
#include "dispatch/RetryAfter.h"
#include "dispatch/ServerApi.h"
#include "support/Utf8.h"

// The input is consumed in this order: a 16-bit status, a 64-bit clock reading, up to three
// headers, then the body, so reordering the draws changes what every corpus entry means.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pulsegram;
  fuzz::FuzzInput input(data, size);
  platform::HttpResponse response;
  response.status = input.number<std::int16_t>();
  const platform::TimePoint now{std::chrono::nanoseconds(input.number<std::int64_t>())};
  // `byte() % 4` gives 0 to 3 headers; a choice below 192 picks one of the three known names and
  // any other draws a name from the input, and assigning through `[]` keeps only the last value of
  // a repeated name.
  for (int count = input.byte() % 4; count > 0; --count) {
    static const char* const kNames[] = {"retry-after", "content-type", "date"};
    const std::uint8_t choice = input.byte();
    auto name = choice < 192 ? std::string(kNames[choice % 3]) : input.text(16);
    response.headers[std::move(name)] = input.text();
  }
  response.body = input.rest();

  const auto outcome = ServerApi::interpret(response, "http://127.0.0.1:1/sdk/v1/logEvents");
  // A response must hold a dictionary or an array, and any Retry-After it keeps must read at `now`
  // as a wait from zero to 24 hours.
  if (const auto* answer = std::get_if<std::shared_ptr<const ServerResponse>>(&outcome)) {
    if (!(*answer)->dictionary && !(*answer)->array) std::abort();
    if ((*answer)->retryAfter) {
      const auto wait = parseRetryAfter(*(*answer)->retryAfter, now);
      if (wait && (*wait < platform::Duration::zero() || *wait > std::chrono::hours(24))) std::abort();
    }
  } else {
    // Anything that is not a response is an error, which must name a domain and describe itself in
    // valid UTF-8.
    const auto& error = std::get<platform::Error>(outcome);
    if (error.domain.empty() || !isValidUtf8(error.localizedDescription)) std::abort();
  }
  return 0;
}
