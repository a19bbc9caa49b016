/*
 * Hashes text with OpenSSL's SHA-256 and renders bytes as lower-case hexadecimal;
 * keepCryptoUntilExit opts out of OpenSSL's exit-time clean-up once per process.
 */
#include "platform/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace pulsegram::platform {

std::string sha256Hex(std::string_view text) noexcept {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest yields the empty string rather than throwing.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  try {
    return lowerHex(std::span<const std::uint8_t>(digest, length));
  } catch (...) {
    return {};  // out of memory: the same answer as a failed digest
  }
}

std::string lowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (auto byte : bytes) {
    // High nibble first: 0xa5 becomes "a5".
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

void keepCryptoUntilExit() {
  // The function-local static runs the initialisation once, even under concurrent first calls.
  static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)done;
}

}  // namespace pulsegram::platform
