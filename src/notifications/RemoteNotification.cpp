/*
 * Reads a remote notification's payload: the alert text from the "aps" dictionary and the
 * top-level notification id, both repaired to valid UTF-8. `handle` can show the alert as a
 * five-second banner at status-bar level, and it queues an acknowledgement whenever an id is
 * present. The two steps are independent, so a banner that fails still lets the acknowledgement go
 * out.
 */
#include "notifications/RemoteNotification.h"

#include <chrono>
#include <string_view>

#include "dispatch/RequestQueue.h"
#include "platform/Screens.h"
#include "requests/AcknowledgePushNotificationTask.h"
#include "rich_push/MessageBanner.h"
#include "support/HostCalls.h"
#include "support/Logging.h"
#include "support/Utf8.h"

namespace pulsegram {
namespace {

constexpr std::chrono::seconds kBannerDuration{5};

// Scans in order and returns the first entry with the key, so with duplicate keys the earliest one
// wins.
const Value* firstNamed(const Parameters& dictionary, std::string_view key) {
  for (const auto& [name, value] : dictionary) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::optional<std::string> textNamed(const Parameters& dictionary, std::string_view key) {
  const auto* value = firstNamed(dictionary, key);
  // A value that is present but not text counts the same as a missing key.
  const auto* text = value ? value->text() : nullptr;
  return text ? std::optional(repairUtf8(*text)) : std::nullopt;
}

void showBanner(const std::string& alert) {
  auto view = MessageBanner::messageView(alert, MessageScene::detail);
  // When no view can be made, the failure is logged and no banner is shown.
  if (!view) {
    RemoteLogger::appError.log("Could not make the message view for a notification's banner.");
    return;
  }
  host::BannerConfiguration configuration;
  configuration.presentationContext = host::BannerConfiguration::PresentationContext::window;
  configuration.windowLevel = host::WindowLevel::statusBar;
  configuration.duration = kBannerDuration;
  platform::bannerPresenter()->show(configuration, std::move(view));
}

}  // namespace

RemoteNotification RemoteNotification::read(const Parameters& userInfo) {
  RemoteNotification notification;
  // An "aps" entry that is not a dictionary leaves the alert empty.
  if (const auto* aps = firstNamed(userInfo, "aps"); aps && aps->dictionary()) {
    notification.alert = textNamed(*aps->dictionary(), "alert");
  }
  notification.notificationId = textNamed(userInfo, "notificationId");
  return notification;
}

void RemoteNotification::handle(bool showDropdown) const {
  // The scenes and the presenter may be the host's: what they throw costs the banner, not the
  // acknowledgement, and never reaches the host's notification callback.
  if (showDropdown && alert) (void)callHost("Showing a notification's banner", [&] { showBanner(*alert); });
  // The acknowledgement is queued whether or not a banner was shown. A refusal from the queue is
  // only logged.
  if (notificationId &&
      !RequestQueue::shared().enqueue(AcknowledgePushNotificationTask(*notificationId), true)) {
    RemoteLogger::information.log("Could not acknowledge in push notification.");
  }
}

}  // namespace pulsegram
