#pragma once

#include <vector>

#include "model/UserAttributeModel.h"
#include "requests/BuiltBodyTask.h"

namespace pulsegram {

/// User attributes the host set, for the log-user-attributes endpoint: {"userAttributes": the
/// models' dictionaries in order, "idempotencyId", and the shared identity keys}. The body is
/// built at construction, with the identities of that moment. Immutable.
class LogUserAttributesTask final : public BuiltBodyTask {
 public:
  explicit LogUserAttributesTask(std::vector<UserAttributeModel> attributes);

  ServerEndpoint api() const override { return ServerEndpoint::logUserAttributes; }
  const std::vector<UserAttributeModel>& attributes() const { return attributes_; }

 private:
  std::vector<UserAttributeModel> attributes_;
};

}  // namespace pulsegram
