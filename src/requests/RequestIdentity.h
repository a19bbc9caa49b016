#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pulsegram {

/// Who and where a request is made for, read from the records and the reporting identity at the
/// moment a request is built.
struct RequestIdentity {
  std::optional<std::string> userId;
  std::optional<std::string> loginMechanism;
  std::optional<std::string> appId;
  std::optional<std::string> sessionId;
  std::optional<std::string> deviceId;  // the device-app signature, else the device's identifier
  std::optional<std::string> customerAccountId;

  static RequestIdentity current();

  /// Puts the keys every request body shares: "userId", "appId", "sessionId", "deviceId" and
  /// "customerAccountId" when present, and "platform".
  void putInto(nlohmann::json& body) const;
};

/// The platform every request names.
inline constexpr const char* kRequestPlatform = "iOS";

/// Sets `body[key]` to `value` when present; a missing value leaves the key out, never null.
void putIfPresent(nlohmann::json& body, const char* key, const std::optional<std::string>& value);

}  // namespace pulsegram
