#pragma once

#include <string>

#include "requests/BuiltBodyTask.h"

namespace pulsegram {

/// Tells the acknowledge endpoint that a notification arrived or a pop-up is about to appear:
/// {"notificationId", "idempotencyId", the shared identity keys, and "appVersion" when the host's
/// bundle info has it as text}. The body is built at construction. Immutable.
class AcknowledgePushNotificationTask final : public BuiltBodyTask {
 public:
  explicit AcknowledgePushNotificationTask(const std::string& notificationId);

  ServerEndpoint api() const override { return ServerEndpoint::acknowledgePushNotification; }
};

}  // namespace pulsegram
