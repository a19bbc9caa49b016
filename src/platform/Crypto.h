#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pulsegram::platform {

/// The SHA-256 digest of `text` as 64 lower-case hexadecimal digits; empty only when the crypto
/// library can't compute it (it could not allocate). Thread-safe.
std::string sha256Hex(std::string_view text) noexcept;

/// `bytes` as lower-case hexadecimal, two digits per byte, in order ("" for none). Throws only
/// std::bad_alloc.
std::string lowerHex(std::span<const std::uint8_t> bytes);

/// Keeps OpenSSL's state until the process ends. Its own exit-time clean-up would free that
/// state under the library's threads, which may still hash or talk TLS while a host exits.
/// Effective only when it runs before anything else initialises OpenSSL; idempotent.
void keepCryptoUntilExit();

}  // namespace pulsegram::platform
