#include "support/VxBundle.h"

#include <pulsegram/Version.h>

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
  return std::nullopt;  // TODO(device): read Device::current() once it lands
}

std::optional<std::string> VxBundle::bundleId() const {
  return platform::Bundle::main().string("CFBundleIdentifier");
}

}  // namespace pulsegram
