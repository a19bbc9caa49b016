/*
 * Builds the new-device-token body once, at construction; "appInDistribution" is always sent as
 * true.
 */
#include "requests/NewDeviceTokenTask.h"

#include "requests/RequestIdentity.h"

namespace pulsegram {

NewDeviceTokenTask::NewDeviceTokenTask(const DeviceToken& deviceToken) {
  rawRequestParams_["deviceToken"] = deviceToken.string();
  rawRequestParams_["appInDistribution"] = true;
  rawRequestParams_["idempotencyId"] = idempotencyId();
  RequestIdentity::current().putInto(rawRequestParams_);
}

}  // namespace pulsegram
