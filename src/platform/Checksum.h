#pragma once

#include <cstdint>
#include <string_view>

namespace pulsegram::platform {

/// The CRC-32 of `bytes` (zlib's), to notice damage to what the library stored.
std::uint32_t crc32Of(std::string_view bytes);

}  // namespace pulsegram::platform
