#pragma once

#include <chrono>

namespace pulsegram {

/// A moment in time, as the library's public date helpers take and return it.
using Date = std::chrono::system_clock::time_point;

}  // namespace pulsegram
