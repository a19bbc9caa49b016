#pragma once

#include <optional>
#include <string>

#include <pulsegram/Value.h>

namespace pulsegram {

/// What the library reads of a remote notification's payload: the alert, when it is plain text
/// ("aps" then "alert"; an alert given as a dictionary doesn't count), and the library's own
/// "notificationId", when it is text. Texts are repaired to UTF-8. When a key repeats, the
/// first counts.
struct RemoteNotification {
  std::optional<std::string> alert;
  std::optional<std::string> notificationId;

  static RemoteNotification read(const Parameters& userInfo);

  /// With `showDropdown`, shows the alert as a drop-down banner (5 seconds, a window of its own
  /// at status-bar level); then, whatever happened to the banner, acknowledges the notification
  /// id through the request queue. Call on the host's main thread.
  void handle(bool showDropdown) const;
};

}  // namespace pulsegram
