/*
 * Supplies the library's bundle facts: a lazily built, never-freed singleton and bundle dictionary
 * carrying the SDK's name, identifier and version string, plus the device's vendor identifier and
 * the host's main-bundle identifier.
 */
#include "support/VxBundle.h"

#include <pulsegram/Version.h>

#include "platform/Device.h"

namespace pulsegram {

VxBundle& VxBundle::shared() {
  static auto* instance = new VxBundle;
  return *instance;
}

const platform::Bundle& VxBundle::currentBundle() const {
  static const auto* bundle = new platform::Bundle(nlohmann::json{
      {"CFBundleName", "Pulsegram"},
      {"CFBundleIdentifier", "io.pulsegram.sdk"},
      {"CFBundleShortVersionString", std::string(versionString())},
  });
  return *bundle;
}

std::optional<std::string> VxBundle::deviceId() const {
  auto identifier = platform::Device::current().identifierForVendor();
  // An empty vendor identifier is reported as absent, the same as none at all.
  if (identifier && identifier->empty()) return std::nullopt;
  return identifier;
}

std::optional<std::string> VxBundle::bundleId() const {
  return platform::Bundle::main().string("CFBundleIdentifier");
}

}  // namespace pulsegram
