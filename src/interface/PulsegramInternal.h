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

  /// Whether `shutdown` (or an erase) has stopped the library, without printing anything.
  static bool isShutDown();

  /// Every later public call prints that the library is shut down and does nothing.
  static void markShutDown();

  /// Finishes an erase of the local data that a process left half done (see
  /// `host::eraseLocalData`). Before anything else of a configuration.
  static void finishErase();

  /// After a denial: deletes everything kept and not delivered (see
  /// `RequestQueue::discardUndelivered`), then stores the denial as complete. Returns whether
  /// all of it was done; what is left goes at the next configuration.
  static bool discardUndelivered();

  /// Queues the device attributes when they differ from those last queued (kept with the client
  /// record, so across runs) or when `forceSend`, and remembers them as queued.
  static void logAllDeviceAttributes(bool forceSend);

  /// Queues "app_install" once per installation (marked in the user defaults).
  static void logAppInstall();

  /// The device-app signature for `appId`: read from the keychain, else made and stored there,
  /// with the user defaults as fall-back when the keychain fails.
  static std::string generateDeviceAppSignature(const std::string& appId);

  /// Deletes the keychain item that holds the signature for `appId`; returns whether it went.
  static bool removeDeviceAppSignature(const std::string& appId);
};

}  // namespace pulsegram
