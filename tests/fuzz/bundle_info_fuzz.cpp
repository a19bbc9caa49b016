// The host's bundle info from arbitrary bytes, as JSON text or as CBOR and MessagePack (which,
// unlike JSON text, carry ill-formed UTF-8): once set, it is always writable as JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  if (size == 0) return 0;
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  json info;
  try {
    switch (data[0] % 3) {
      case 0: info = json::parse(bytes.begin(), bytes.end(), nullptr, false); break;
      case 1: info = json::from_cbor(bytes, true, false); break;
      default: info = json::from_msgpack(bytes, true, false); break;
    }
  } catch (const json::exception&) {
    return 0;  // the binary readers throw on absurd sizes even when told not to: no input then
  }
  if (info.is_discarded()) return 0;

  pulsegram::platform::Bundle bundle(info);
  bundle.setInfoDictionary(info);
  (void)bundle.infoDictionary().dump();  // strict: throws on ill-formed UTF-8
  (void)bundle.string("CFBundleShortVersionString");
  (void)bundle.object("CFBundleIdentifier");
  return 0;
}
