#include "platform/Crypto.h"

#include <openssl/crypto.h>

namespace pulsegram::platform {

void keepCryptoUntilExit() {
  static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)done;
}

}  // namespace pulsegram::platform
