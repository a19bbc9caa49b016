#pragma once

#include <string>

namespace pulsegram::platform {

/// A new random UUID as 36 upper-case characters, 8-4-4-4-12 hexadecimal digits with hyphens.
/// Thread-safe.
std::string newUuidString();

}  // namespace pulsegram::platform
