// A stored request record from arbitrary bytes: a damaged store must never crash the queue.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dispatch/VxSQSTaskImplementation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pulsegram::VxSQSTaskImplementation;
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  const auto record = VxSQSTaskImplementation::decode(archive);
  if (!record) return 0;
  // What the queue does with a restored record, and it must survive another round in the store.
  (void)(*record)->hash();
  (void)(*record)->params().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto again = VxSQSTaskImplementation::decode((*record)->encode());
  if (!again || !(**again == **record)) std::abort();
  return 0;
}
