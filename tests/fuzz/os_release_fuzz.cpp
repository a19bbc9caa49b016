// os-release files from arbitrary bytes: the values read are valid UTF-8 and never empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/Device.h"
#include "platform/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pulsegram::platform;
  const std::string_view contents(reinterpret_cast<const char*>(data), size);
  // The keys the device reads, and whatever the first line names.
  const std::string_view firstKey = contents.substr(0, contents.find('='));
  for (std::string_view key : {std::string_view("NAME"), std::string_view("VERSION_ID"), firstKey}) {
    if (const auto value = osReleaseValue(contents, key)) {
      if (value->empty() || !isValidUtf8(*value)) std::abort();
    }
  }
  return 0;
}
