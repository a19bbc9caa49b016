#include "requests/AuthenticateUserTask.h"

#include "platform/Uuid.h"
#include "requests/RequestIdentity.h"
#include "support/VxBundle.h"

namespace pulsegram {

AuthenticateUserTask::AuthenticateUserTask(std::optional<std::string> lastLoggedInUserId)
    : loggedAtTime_(platform::now()),
      idempotencyId_(platform::newUuidString()),
      rawRequestParams_(nlohmann::json::object()) {
  auto identity = RequestIdentity::current();
  putIfPresent(rawRequestParams_, "lastLoggedInUserId", lastLoggedInUserId);
  rawRequestParams_["idempotencyId"] = idempotencyId_;
  putIfPresent(rawRequestParams_, "userId", identity.userId);
  putIfPresent(rawRequestParams_, "appId", identity.appId);
  putIfPresent(rawRequestParams_, "loginMechanism", identity.loginMechanism);
  putIfPresent(rawRequestParams_, "bundleId", VxBundle::shared().bundleId());
  putIfPresent(rawRequestParams_, "deviceId", identity.deviceId);
  putIfPresent(rawRequestParams_, "sessionId", identity.sessionId);
  rawRequestParams_["platform"] = kRequestPlatform;
  putIfPresent(rawRequestParams_, "customerAccountId", identity.customerAccountId);
}

}  // namespace pulsegram
