#pragma once

#include <map>
#include <string>

#include "requests/BuiltBodyTask.h"

namespace pulsegram {

/// The device and application attributes, for the log-device-attributes endpoint:
/// {"deviceAttributes": attribute names to values, "idempotencyId", and the shared identity
/// keys}. The body is built at construction, with the identities of that moment. Immutable.
class LogDeviceAttributesTask final : public BuiltBodyTask {
 public:
  explicit LogDeviceAttributesTask(const std::map<std::string, std::string>& attributes);

  ServerEndpoint api() const override { return ServerEndpoint::logDeviceAttributes; }
};

}  // namespace pulsegram
