// A stored request record from arbitrary bytes: a damaged store must never crash the queue.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dispatch/FrozenRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pulsegram::FrozenRequest;
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  const auto record = FrozenRequest::decode(archive);
  if (!record) return 0;
  // What the queue does with a restored record, and it must survive another round in the store.
  (void)(*record)->hash();
  (void)(*record)->params().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto again = FrozenRequest::decode((*record)->encode());
  if (!again || !(**again == **record)) std::abort();
  return 0;
}
