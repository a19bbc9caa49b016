#include "requests/RequestIdentity.h"

#include "interface/PulsegramInternal.h"
#include "sessions/SessionManager.h"
#include "store/VxAnalyticsClient.h"
#include "store/VxUser.h"
#include "support/VxBundle.h"

namespace pulsegram {

RequestIdentity RequestIdentity::current() {
  RequestIdentity identity;
  if (auto user = VxUser::shared().user()) {
    identity.userId = user->userId;
    identity.loginMechanism = user->loginMechanism;
  }
  if (auto client = VxAnalyticsClient::shared().client()) identity.appId = client->appId;
  identity.sessionId = SessionManager::sharedInstance().currentSessionId();
  identity.deviceId = PulsegramInternal::deviceAppSignature();
  if (!identity.deviceId) identity.deviceId = VxBundle::shared().deviceId();
  identity.customerAccountId = PulsegramInternal::customerAccountId();
  return identity;
}

void putIfPresent(nlohmann::json& body, const char* key, const std::optional<std::string>& value) {
  if (value) body[key] = *value;
}

}  // namespace pulsegram
