/*
 * Builds the log-device-attributes body once, from the given attributes and the identity of that
 * moment.
 */
#include "requests/LogDeviceAttributesTask.h"

#include "requests/RequestIdentity.h"

namespace pulsegram {

LogDeviceAttributesTask::LogDeviceAttributesTask(const std::map<std::string, std::string>& attributes) {
  // Set first, so an empty map still sends {} rather than no key.
  rawRequestParams_["deviceAttributes"] = nlohmann::json::object();
  for (const auto& [name, value] : attributes) rawRequestParams_["deviceAttributes"][name] = value;
  rawRequestParams_["idempotencyId"] = idempotencyId();
  RequestIdentity::current().putInto(rawRequestParams_);
}

}  // namespace pulsegram
