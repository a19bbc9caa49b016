/*
 * Gathers who a request is for from the user and client records and the reporting identity, and
 * writes the shared keys into request bodies, leaving absent values out.
 */
#include "requests/RequestIdentity.h"

#include "store/ClientRecordView.h"
#include "store/UserRecordView.h"
#include "support/LibraryBundle.h"
#include "support/ReportingIdentity.h"

namespace pulsegram {

RequestIdentity RequestIdentity::current() {
  RequestIdentity identity;
  if (auto user = UserRecordView::shared().user()) {
    identity.userId = user->userId;
    identity.loginMechanism = user->loginMechanism;
  }
  if (auto client = ClientRecordView::shared().client()) identity.appId = client->appId;
  const auto& reporting = ReportingIdentity::shared();
  identity.sessionId = reporting.sessionId();
  identity.deviceId = reporting.deviceAppSignature();
  if (!identity.deviceId) identity.deviceId = LibraryBundle::shared().deviceId();
  identity.customerAccountId = reporting.customerAccountId();
  return identity;
}

void RequestIdentity::putInto(nlohmann::json& body) const {
  putIfPresent(body, "userId", userId);
  putIfPresent(body, "appId", appId);
  putIfPresent(body, "sessionId", sessionId);
  putIfPresent(body, "deviceId", deviceId);
  // Written unconditionally, so every body has "platform" even when every identity value is
  // missing.
  body["platform"] = kRequestPlatform;
  putIfPresent(body, "customerAccountId", customerAccountId);
}

void putIfPresent(nlohmann::json& body, const char* key, const std::optional<std::string>& value) {
  // An existing key is overwritten; an absent value leaves any earlier key in place.
  if (value) body[key] = *value;
}

}  // namespace pulsegram
