/*
 * Hashes text with SHA-256, delegating wholly to the platform helper.
 */
#include <pulsegram/Hash.h>

#include "platform/Crypto.h"

namespace pulsegram {

std::string hashUsingSHA_256(std::string_view text) noexcept { return platform::sha256Hex(text); }

}  // namespace pulsegram
