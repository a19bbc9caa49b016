#pragma once

#include <string>

#include <pulsegram/Pulsegram.h>

namespace pulsegram {

/// What the entry object does beyond its public face: the library's own object, whatever the
/// host installed as `Pulsegram::shared()`, and the configuration steps it runs. Thread-safe.
class PulsegramInternal {
 public:
  static Pulsegram& sharedInternal();

  /// After `shutdown`: prints that the library is shut down and returns true, for the public
  /// call that asked, which then does nothing. Before it: false.
  static bool refusedAfterShutdown();

  /// Queues the device attributes when they differ from those last queued (kept with the client
  /// record, so across runs) or when `forceSend`, and remembers them as queued.
  static void logAllDeviceAttributes(bool forceSend);

  /// Queues "app_install" once per installation (marked in the user defaults).
  static void logAppInstall();

  /// The device-app signature for `appId`: read from the keychain, else made and stored there,
  /// with the user defaults as fall-back when the keychain fails.
  static std::string generateDeviceAppSignature(const std::string& appId);
};

}  // namespace pulsegram
