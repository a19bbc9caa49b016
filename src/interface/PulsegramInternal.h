#pragma once

#include <optional>
#include <string>

#include <pulsegram/Pulsegram.h>

namespace pulsegram {

/// The library's own access to its entry object: the one it made, whatever the host installed
/// as `Pulsegram::shared()`. Thread-safe.
class PulsegramInternal {
 public:
  static Pulsegram& sharedInternal();

  /// The host's logging path: configuration guard, name cut with its warning, typing, batcher.
  static void log(const std::string& event, const std::optional<Parameters>& parameters);

  /// Queues "app_install" once per installation (marked in the user defaults).
  static void logAppInstall();

  /// Builds one event and queues it at once, bypassing the batcher and the configuration guard
  /// (session and install events).
  static void logNow(const std::string& event, const std::optional<Parameters>& parameters);

  /// The per-process configuration state the request builders read.
  static std::optional<std::string> deviceAppSignature();
  static std::optional<std::string> organizationId();
  static std::optional<std::string> customerAccountId();

  /// The device-app signature for `appId`: read from the keychain, else made and stored there,
  /// with the user defaults as fall-back when the keychain fails.
  static std::string generateDeviceAppSignature(const std::string& appId);

  /// `text` cut to its first `limit` user-perceived characters (extended grapheme clusters).
  static std::string cutToGraphemes(const std::string& text, std::size_t limit, bool& wasCut);
};

}  // namespace pulsegram
