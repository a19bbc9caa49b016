/*
 * Answers the library's identity questions. The singleton and the compiled-in info dictionary are
 * each built once and never freed. The vendor and host identifiers are queried from the platform
 * on every call.
 */
#include "support/LibraryBundle.h"

#include <pulsegram/Version.h>

#include "platform/Device.h"

namespace pulsegram {

LibraryBundle& LibraryBundle::shared() {
  static auto* instance = new LibraryBundle;
  return *instance;
}

const platform::Bundle& LibraryBundle::currentBundle() const {
  static const auto* bundle = new platform::Bundle(nlohmann::json{
      {"CFBundleName", "Pulsegram"},
      {"CFBundleIdentifier", "io.pulsegram.sdk"},
      {"CFBundleShortVersionString", std::string(versionString())},
  });
  return *bundle;
}

std::optional<std::string> LibraryBundle::deviceId() const {
  auto identifier = platform::Device::current().identifierForVendor();
  // An empty identifier is turned into absence, so callers only test for a value.
  if (identifier && identifier->empty()) return std::nullopt;
  return identifier;
}

std::optional<std::string> LibraryBundle::bundleId() const {
  return platform::Bundle::main().string("CFBundleIdentifier");
}

}  // namespace pulsegram
