#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <pulsegram/Pulsegram.h>

#include "model/DeviceToken.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/Task.h"

namespace pulsegram {

using platform::Error;

/// Remote-notification set-up: asks the user for permission when the host wants it (at most once
/// in 30 days), registers with the push service, waits up to 45 seconds for the device token,
/// sends the token to the server for the current user, and tries a failed registration again at
/// the next activation of the application (once per activation).
///
/// Thread-safe: the host's calls, the push service's answers, the time-out (on a background
/// queue) and the activation observer may meet. A lock guards the fields; it is never held while
/// the push service, the queue or a task's continuations run.
class PushRegistration {
 public:
  static constexpr const char* authorizationRequestTimeKey = "Time Of Request For Notification Authorization";
  static constexpr std::chrono::seconds registrationTimeout{45};
  static constexpr std::chrono::seconds authorizationRequestInterval{30 * 24 * 60 * 60};

  /// The process's object. Its first use starts a registration.
  static PushRegistration& shared();

  /// The last step of configuration: nothing of its own, but reaching `shared` starts the first
  /// registration.
  void appDidConfigure() {}

  /// Asks for permission unless a request started within the last 30 days (either way round,
  /// should the clock have moved back); the date is kept before asking, so an answer of any
  /// kind, or none, counts. Already allowed (alerts on): nothing is asked.
  void requestAuthorizationFromUser();

  /// One registration attempt, then the token's hand-over. Its outcome decides whether the next
  /// activation tries again. Returns the outcome.
  platform::Task<void> setupRemoteNotifications();

  /// The push service's token: kept and the waiting attempt completed, but only while one waits.
  void didRegisterForRemoteNotificationsWithDeviceToken(std::span<const std::uint8_t> token);

  /// The push service's failure: the waiting attempt fails with it; logged as a server error.
  void didFailToRegisterForRemoteNotificationsWithError(const Error& error);

  /// Queues the token for the current user. Faults with the bridged
  /// `deviceTokenNotUpdatedToServer` when there is no user, no token yet, or the queue refused it.
  platform::Task<void> sendDeviceTokenToServer();

  /// The token of the last successful registration of this process, if any.
  std::optional<DeviceToken> deviceToken() const;

  /// The task of the latest registration attempt (none before the first).
  std::optional<platform::Task<void>> registrationTask() const;

  PushRegistration(const PushRegistration&) = delete;
  PushRegistration& operator=(const PushRegistration&) = delete;

 private:
  PushRegistration() = default;
  platform::Task<void> registerForRemoteNotifications();
  void afterOutcome(bool failed);
  void retryIfFailed();

  mutable std::mutex mutex_;  // guards the fields below
  std::optional<DeviceToken> deviceToken_;
  // The waiting attempt's source; the time-out holds it only weakly, so a replaced attempt's
  // time-out does nothing.
  std::shared_ptr<platform::TaskCompletionSource<void>> registerForNotificationTaskCompletionSource_;
  bool retryOnActivation_ = false;  // the last outcome failed, and no retry has started since
  bool isActivationObserverAdded_ = false;
};

/// A platform error as the host handed it over, with its texts repaired.
Error platformError(const PlatformError& error);

}  // namespace pulsegram
