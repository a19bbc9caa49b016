#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "pulsegram/Export.h"
#include "pulsegram/Pulsegram.h"

namespace pulsegram::host {

/// Whether the user allows the application's notifications.
enum class AuthorizationStatus { notDetermined, denied, authorized, provisional };

/// Whether one kind of notification presentation (alerts) is on.
enum class NotificationSetting { notSupported, disabled, enabled };

/// The notification settings the push service reports.
struct NotificationSettings {
  AuthorizationStatus authorizationStatus = AuthorizationStatus::notDetermined;
  NotificationSetting alertSetting = NotificationSetting::notSupported;
};

/// What the library asks the user to allow.
struct AuthorizationOptions {
  bool badge = false;
  bool sound = false;
  bool alert = false;
};

/// The host's push service: the library asks it for a device token and for the user's
/// permission. The service answers registration through the entry object
/// (`didRegisterForRemoteNotificationsWithDeviceToken` or
/// `didFailToRegisterForRemoteNotificationsWithError`), as a push service answers the host.
///
/// Calls come from the library's threads and the host's; implementations must be thread-safe,
/// must return without waiting for the service, and may call the completions on any thread,
/// once each. The library's default has no push service: registration never yields a token
/// (the library gives up after 45 seconds and tries again at the next activation), settings
/// say "not determined" and authorization is not granted.
class PULSEGRAM_EXPORT PushPlatform {
 public:
  virtual ~PushPlatform() = default;

  /// Starts a registration with the push service.
  virtual void registerForRemoteNotifications() = 0;

  /// Reads the current notification settings.
  virtual void getNotificationSettings(
      std::function<void(const NotificationSettings& settings)> completion) = 0;

  /// Asks the user to allow `options`; `completion` says whether it was granted, and why not
  /// when the service knows.
  virtual void requestAuthorization(
      const AuthorizationOptions& options,
      std::function<void(bool granted, const std::optional<PlatformError>& error)> completion) = 0;
};

/// Replaces the push service (nullptr restores the default). Set it before configuring: the
/// first registration starts at the first configuration. Thread-safe.
PULSEGRAM_EXPORT void setPushPlatform(std::shared_ptr<PushPlatform> platform);

}  // namespace pulsegram::host
