/*
 * Fills the acknowledge request's body once, at construction, from the notification id, the base
 * class's idempotency id and the identity of that moment.
 */
#include "requests/AcknowledgePushNotificationTask.h"

#include "platform/Bundle.h"
#include "requests/RequestIdentity.h"

namespace pulsegram {

AcknowledgePushNotificationTask::AcknowledgePushNotificationTask(const std::string& notificationId) {
  rawRequestParams_["notificationId"] = notificationId;
  rawRequestParams_["idempotencyId"] = idempotencyId();
  RequestIdentity::current().putInto(rawRequestParams_);
  putIfPresent(rawRequestParams_, "appVersion",
               platform::Bundle::main().string("CFBundleShortVersionString"));
}

}  // namespace pulsegram
