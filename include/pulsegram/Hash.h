#pragma once

#include <string>
#include <string_view>

#include "pulsegram/Export.h"
namespace pulsegram {

/// The SHA-256 digest of `text`'s bytes (UTF-8 for text, so non-ASCII text hashes as its UTF-8
/// encoding) as 64 lower-case hexadecimal characters. Thread-safe; returns an empty text only if
/// the crypto library fails.
PULSEGRAM_EXPORT std::string hashUsingSHA_256(std::string_view text) noexcept;

}  // namespace pulsegram
