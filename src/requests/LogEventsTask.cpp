#include "requests/LogEventsTask.h"

#include "platform/Bundle.h"
#include "platform/Uuid.h"
#include "requests/RequestIdentity.h"

namespace pulsegram {

LogEventsTask::LogEventsTask(std::vector<Event> events)
    : loggedAtTime_(platform::now()),
      idempotencyId_(platform::newUuidString()),
      events_(std::move(events)),
      rawRequestParams_(nlohmann::json::object()) {
  auto list = nlohmann::json::array();
  for (const auto& event : events_) list.push_back(event.params());
  rawRequestParams_["events"] = std::move(list);
  rawRequestParams_["idempotencyId"] = idempotencyId_;
  auto identity = RequestIdentity::current();
  putIfPresent(rawRequestParams_, "userId", identity.userId);
  putIfPresent(rawRequestParams_, "appId", identity.appId);
  putIfPresent(rawRequestParams_, "sessionId", identity.sessionId);
  rawRequestParams_["platform"] = kRequestPlatform;
  putIfPresent(rawRequestParams_, "deviceId", identity.deviceId);
  putIfPresent(rawRequestParams_, "appVersion",
               platform::Bundle::main().string("CFBundleShortVersionString"));
  putIfPresent(rawRequestParams_, "customerAccountId", identity.customerAccountId);
}

}  // namespace pulsegram
