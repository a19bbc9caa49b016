/*
 * Renders the token's raw bytes as lower-case hexadecimal text.
 */
#include "model/DeviceToken.h"

#include "platform/Crypto.h"

namespace pulsegram {

std::string DeviceToken::string() const { return platform::lowerHex(token); }

}  // namespace pulsegram
