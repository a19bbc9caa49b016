#pragma once

#include "model/DeviceToken.h"
#include "requests/BuiltBodyTask.h"

namespace pulsegram {

/// The device's push token for the new-device-token endpoint: {"deviceToken" (lower-case hex),
/// "appInDistribution": true, "idempotencyId", and the shared identity keys}. The body is built
/// at construction, with the identities of that moment. Immutable.
class NewDeviceTokenTask final : public BuiltBodyTask {
 public:
  explicit NewDeviceTokenTask(const DeviceToken& deviceToken);

  ServerEndpoint api() const override { return ServerEndpoint::newDeviceToken; }
};

}  // namespace pulsegram
