#include "platform/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace pulsegram::platform {

std::string sha256Hex(std::string_view text) noexcept {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  try {
    hex.reserve(2 * length);
  } catch (...) {
    return {};  // out of memory: the same answer as a failed digest
  }
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

void keepCryptoUntilExit() {
  static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)done;
}

}  // namespace pulsegram::platform
