#pragma once

#include <string_view>

#include "pulsegram/Export.h"
namespace pulsegram {

/// The library's version text, "1.0". Thread-safe; never fails.
PULSEGRAM_EXPORT std::string_view versionString() noexcept;

/// The library's version number, 1.0. Thread-safe; never fails.
PULSEGRAM_EXPORT double versionNumber() noexcept;

}  // namespace pulsegram
