#pragma once

#include <memory>

#include <pulsegram/PushPlatform.h>

namespace pulsegram::platform {

/// The push service in force: the host's, else the default one for a machine without a push
/// service (no token ever, settings "not determined", authorization not granted). Thread-safe.
std::shared_ptr<host::PushPlatform> pushPlatform();
void setPushPlatform(std::shared_ptr<host::PushPlatform> platform);

}  // namespace pulsegram::platform
