/*
 * Keeps the attribute models and builds the body from them once, at construction.
 */
#include "requests/LogUserAttributesTask.h"

#include "requests/RequestIdentity.h"

namespace pulsegram {

LogUserAttributesTask::LogUserAttributesTask(std::vector<UserAttributeModel> attributes)
    : attributes_(std::move(attributes)) {
  auto& list = rawRequestParams_["userAttributes"] = nlohmann::json::array();
  // Reads the member, since the parameter was emptied by the move above.
  for (const auto& attribute : attributes_) list.push_back(attribute.params());
  rawRequestParams_["idempotencyId"] = idempotencyId();
  RequestIdentity::current().putInto(rawRequestParams_);
}

}  // namespace pulsegram
