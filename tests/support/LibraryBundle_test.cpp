/*
 * Checks what LibraryBundle reports from platform state: the library version, the vendor
 * identifier as device id, and the host's bundle identifier. Each test overrides the platform
 * facts it depends on and restores them at the end.
 */
#include "support/LibraryBundle.h"

#include <gtest/gtest.h>

#include "platform/Device.h"

namespace pulsegram {
namespace {

using platform::Bundle;
using platform::Device;

TEST(LibraryBundleTest, CurrentBundleCarriesTheLibraryVersion) {
  EXPECT_EQ(LibraryBundle::shared().currentBundle().string("CFBundleShortVersionString"), "1.0");
}

TEST(LibraryBundleTest, DeviceIdIsThePlatformsVendorIdentifierOrAbsentNeverEmpty) {
  auto& device = Device::current();
  // With an override in place, deviceId echoes that exact string.
  device.setOverride(Device::Fact::identifierForVendor, "6F1C1A6E-3C55-4E1B-9E0A-0C3C44A1F3B2");
  EXPECT_EQ(LibraryBundle::shared().deviceId(), "6F1C1A6E-3C55-4E1B-9E0A-0C3C44A1F3B2");
  device.setOverride(Device::Fact::identifierForVendor, std::nullopt);
  EXPECT_FALSE(LibraryBundle::shared().deviceId().has_value());
  // An empty identifier is treated like a missing one, giving nullopt rather than an empty string.
  device.setOverride(Device::Fact::identifierForVendor, "");
  EXPECT_FALSE(LibraryBundle::shared().deviceId().has_value());
  device.resetOverrides();
}

TEST(LibraryBundleTest, BundleIdOnlyWhenTheHostsIdentifierIsText) {
  auto original = Bundle::main().infoDictionary();
  Bundle::main().setInfoDictionary({{"CFBundleIdentifier", "com.example.host"}});
  EXPECT_EQ(LibraryBundle::shared().bundleId(), "com.example.host");
  // A non-text identifier, here the number 42, yields no bundleId, and so does a dictionary
  // without the key.
  Bundle::main().setInfoDictionary({{"CFBundleIdentifier", 42}});
  EXPECT_FALSE(LibraryBundle::shared().bundleId().has_value());
  Bundle::main().setInfoDictionary(nlohmann::json::object());
  EXPECT_FALSE(LibraryBundle::shared().bundleId().has_value());
  // Restores the host dictionary so later tests see the original values.
  Bundle::main().setInfoDictionary(original);
}

}  // namespace
}  // namespace pulsegram
