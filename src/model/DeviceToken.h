#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pulsegram {

/// The device's remote-notification token: the bytes exactly as the push service gave them.
struct DeviceToken {
  std::vector<std::uint8_t> token;

  /// Lower-case hexadecimal, two digits per byte in byte order, no separators ("" when empty).
  std::string string() const;

  bool operator==(const DeviceToken&) const = default;
};

}  // namespace pulsegram
