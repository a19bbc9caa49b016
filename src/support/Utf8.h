#pragma once

// The repair lives in the platform layer, which needs it for what it reads from the system.
#include "platform/Utf8.h"

namespace pulsegram {

using platform::cutToGraphemes;
using platform::isValidUtf8;
using platform::repairUtf8;

}  // namespace pulsegram
