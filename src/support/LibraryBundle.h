#pragma once

#include <optional>
#include <string>

#include "platform/Bundle.h"

namespace pulsegram {

/// Where the library finds its own resources and the identifiers the platform gives it. Keeps
/// no state: every answer is read afresh. Thread-safe.
class LibraryBundle {
 public:
  static LibraryBundle& shared();

  /// The library's own resources, compiled in; its info dictionary carries the version text.
  const platform::Bundle& currentBundle() const;

  /// The platform's identifier for the host's vendor on this device, as upper-case UUID text;
  /// absent (never empty) when the platform gives none.
  std::optional<std::string> deviceId() const;

  /// The host application's "CFBundleIdentifier" when it is text.
  std::optional<std::string> bundleId() const;
};

}  // namespace pulsegram
