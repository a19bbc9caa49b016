#pragma once

#include <string_view>

namespace pulsegram {

/// The library's version text, "1.0". Thread-safe; never fails.
std::string_view versionString() noexcept;

/// The library's version number, 1.0. Thread-safe; never fails.
double versionNumber() noexcept;

}  // namespace pulsegram
