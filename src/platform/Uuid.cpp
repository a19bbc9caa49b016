#include "platform/Uuid.h"

#include <openssl/rand.h>
#include <uuid/uuid.h>

namespace pulsegram::platform {

// Every event and request takes a UUID, so the random bytes come from OpenSSL's generator
// (seeded from the kernel, no system call per UUID) rather than libuuid's, which asks the
// kernel each time; libuuid still writes the text.
std::string newUuidString() {
  uuid_t uuid;
  if (RAND_bytes(uuid, sizeof uuid) == 1) {
    uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);  // version 4: random
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  } else {
    uuid_generate_random(uuid);
  }
  char text[37];
  uuid_unparse_upper(uuid, text);
  return std::string(text, 36);
}

}  // namespace pulsegram::platform
