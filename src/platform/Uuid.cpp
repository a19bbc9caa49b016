#include "platform/Uuid.h"

#include <uuid/uuid.h>

namespace pulsegram::platform {

std::string newUuidString() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_upper(uuid, text);
  return std::string(text, 36);
}

}  // namespace pulsegram::platform
