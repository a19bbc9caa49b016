/*
 * Drives remote-notification set-up. `shared` makes the process's single object and starts the
 * first attempt. Each attempt installs a fresh completion source, asks the push service to
 * register, and arms a 45-second time-out. The service's token or failure callbacks complete that
 * source. A successful attempt then queues the token for the current user. `afterOutcome` records
 * whether the attempt failed and installs, only once, an activation observer that starts one retry
 * per failure. One mutex guards the token, the current source and the retry flags. Tasks are
 * completed and the push service is called only after the lock is released.
 */
#include "notifications/PushRegistration.h"

#include <atomic>
#include <utility>

#include "dispatch/RequestQueue.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Print.h"
#include "platform/Push.h"
#include "platform/UserDefaults.h"
#include "requests/NewDeviceTokenTask.h"
#include "store/UserRecordView.h"
#include "support/LibraryError.h"
#include "support/Logging.h"
#include "support/Utf8.h"

namespace pulsegram {

PushRegistration& PushRegistration::shared() {
  // The object is never deleted, so callbacks and observers that capture `this` stay valid for the
  // whole process.
  static auto* instance = new PushRegistration;
  // Outside the run-once guard: a push service may answer inside the registration, and its
  // answer comes back here.
  static std::atomic<bool> started{false};
  // exchange lets exactly one caller start the first attempt, even when several threads reach
  // `shared` at once.
  if (!started.exchange(true)) (void)instance->setupRemoteNotifications();  // the outcome looks after itself
  return *instance;
}

void PushRegistration::requestAuthorizationFromUser() {
  auto& defaults = platform::UserDefaults::standard();
  const auto now = platform::now();
  // abs makes a stored date in the future also count as recent. For example, if the clock moved
  // back 10 days after a request, the request still blocks another one.
  if (const auto last = defaults.date(authorizationRequestTimeKey);
      last && std::chrono::abs(now - *last) <= authorizationRequestInterval) {
    return;
  }
  // Written from the defaults' background queue, not on the host's thread.
  defaults.set(now, authorizationRequestTimeKey);

  auto push = platform::pushPlatform();
  // The push object is captured by value so it outlives this call until the settings answer
  // arrives. Permission is asked only when it is not already authorized with alerts on.
  push->getNotificationSettings([push](const host::NotificationSettings& settings) {
    if (settings.authorizationStatus == host::AuthorizationStatus::authorized &&
        settings.alertSetting == host::NotificationSetting::enabled) {
      return;
    }
    platform::DispatchQueue::main()->async([push] {
      // The request is made from the main queue.
      push->requestAuthorization(
          host::AuthorizationOptions{.badge = true, .sound = true, .alert = true},
          [](bool granted, const std::optional<PlatformError>& error) {
            if (granted) return;
            platform::print("Request For Notification Authorization Error : " +
                            (error ? platformError(*error).description : std::string("no reason given")));
          });
    });
  });
}

platform::Task<void> PushRegistration::setupRemoteNotifications() {
  // `continueWithSuccess` sends the token only when registration succeeded. `continueWith` runs on
  // any outcome, records it for the retry logic, and passes the outcome on unchanged.
  return registerForRemoteNotifications()
      .continueWithSuccess([this](const platform::Task<void>&) { return sendDeviceTokenToServer(); })
      .continueWith([this](const platform::Task<void>& outcome) {
        afterOutcome(outcome.isFaulted());
        return outcome;
      });
}

platform::Task<void> PushRegistration::registerForRemoteNotifications() {
  auto source = std::make_shared<platform::TaskCompletionSource<void>>();
  {
    // The new source is installed before the push service is asked, so an answer that arrives
    // during the call finds it.
    std::lock_guard lock(mutex_);
    registerForNotificationTaskCompletionSource_ = source;
  }
  platform::pushPlatform()->registerForRemoteNotifications();
  platform::DispatchQueue::globalBackground()->asyncAfter(registrationTimeout, [weakSource =
                                                                                    std::weak_ptr(source)] {
    // The time-out fails the attempt only if the source still exists and the attempt has not ended
    // yet.
    if (auto waiting = weakSource.lock()) {
      (void)waiting->trySetError(libraryError(NotificationError::timeoutInRegisteringRemoteNotifications));
    }
  });
  return source->task();
}

void PushRegistration::didRegisterForRemoteNotificationsWithDeviceToken(std::span<const std::uint8_t> token) {
  std::shared_ptr<platform::TaskCompletionSource<void>> source;
  {
    std::lock_guard lock(mutex_);
    source = registerForNotificationTaskCompletionSource_;
    // Only a waiting attempt takes a token; a late one (after the time-out) is dropped.
    if (!source || source->task().isCompleted()) return;
    deviceToken_ = DeviceToken{{token.begin(), token.end()}};
  }
  // Should the time-out win in between, the attempt stays failed and the token stays kept.
  (void)source->setResult();
}

void PushRegistration::didFailToRegisterForRemoteNotificationsWithError(const Error& error) {
  std::shared_ptr<platform::TaskCompletionSource<void>> source;
  {
    std::lock_guard lock(mutex_);
    source = registerForNotificationTaskCompletionSource_;
  }
  if (source) (void)source->trySetError(error);  // an attempt that ended already stays as it ended
  // The log names the current user's id, or an empty text when there is no user or no id.
  const auto user = UserRecordView::shared().user();
  RemoteLogger::serverError.log(
      "Failed to register for remote notifications for user ID " + (user ? user->userId.value_or("") : ""),
      error);
}

platform::Task<void> PushRegistration::sendDeviceTokenToServer() {
  const auto token = deviceToken();
  if (token && UserRecordView::shared().user()) {
    // On success the task completes at once. The server round-trip is left to the request queue.
    if (RequestQueue::shared().enqueue(NewDeviceTokenTask(*token), true))
      return platform::Task<void>::fromResult();
    RemoteLogger::serverError.log("Could not update device token to server.");
  }
  return platform::Task<void>::fromError(bridgedError(NotificationError::deviceTokenNotUpdatedToServer));
}

std::optional<DeviceToken> PushRegistration::deviceToken() const {
  std::lock_guard lock(mutex_);
  return deviceToken_;
}

std::optional<platform::Task<void>> PushRegistration::registrationTask() const {
  std::lock_guard lock(mutex_);
  if (!registerForNotificationTaskCompletionSource_) return std::nullopt;
  return registerForNotificationTaskCompletionSource_->task();
}

void PushRegistration::afterOutcome(bool failed) {
  bool addObserver = false;
  {
    std::lock_guard lock(mutex_);
    retryOnActivation_ = failed;
    // `retryOnActivation_` follows every outcome, so a success clears a waiting retry. Only the
    // first failure adds the observer.
    addObserver = failed && !std::exchange(isActivationObserverAdded_, true);
  }
  // One observer for the process, which acts only while a failure waits for its retry.
  if (addObserver) {
    platform::NotificationCenter::defaultCenter().addObserver(
        platform::Application::didBecomeActiveNotification, nullptr, nullptr,
        [this](const platform::Notification&) { retryIfFailed(); });
  }
}

void PushRegistration::retryIfFailed() {
  bool retry = false;
  {
    std::lock_guard lock(mutex_);
    // The flag is cleared under the lock before the retry starts, so activations that arrive
    // together start at most one attempt.
    retry = std::exchange(retryOnActivation_, false);
  }
  // One new attempt per failure: activations while it waits start no other.
  if (retry) (void)setupRemoteNotifications();  // the outcome looks after itself
}

Error platformError(const PlatformError& error) {
  // The domain and description are repaired to valid UTF-8. The code is kept as the host gave it.
  return platform::makeError(repairUtf8(error.domain), error.code, {},
                             repairUtf8(error.localizedDescription));
}

}  // namespace pulsegram
