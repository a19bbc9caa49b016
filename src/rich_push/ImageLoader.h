#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pulsegram {

/// Downloads pop-up images: a GET through the library's HTTP client that asks for a fresh copy
/// (no cached one), at most `maxImageBytes`. Thread-safe; never blocks the caller.
struct ImageLoader {
  static constexpr std::size_t maxImageBytes = 10 * 1024 * 1024;

  /// Calls `onImage` with the image's bytes on the main queue when `url` answers 2xx with an
  /// image content type; anything else (transport failure, another status, no image, too large)
  /// is logged as information and `onImage` is not called.
  static void load(const std::string& url, std::function<void(std::vector<std::uint8_t> image)> onImage);
};

}  // namespace pulsegram
