// The preferences file's contents from arbitrary bytes: read as a document or refused, never a
// crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/UserDefaults.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pulsegram::platform;
  std::string why;
  const auto values =
      decodeDefaultsDocument(std::string_view(reinterpret_cast<const char*>(data), size), why);
  if (!values) {
    if (why.empty()) std::abort();
    return 0;
  }
  for (const auto& [key, value] : *values) {
    (void)value.kind();
    (void)value.string();
    (void)value.date();
    (void)value.number();
    (void)value.integer();
    (void)value.boolean();
    (void)value.data();
    (void)value.array();
    (void)value.dictionary();
  }
  return 0;
}
