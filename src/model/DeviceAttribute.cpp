/*
 * Names each device attribute on the wire and reads its current value from the platform. A
 * `Sources` holds the current device, the main bundle and an operating-system record read on first
 * need; each single `value` call builds a fresh one, while `infoDictionary` shares one across all
 * attributes, so the system is read once per dictionary.
 */
#include "model/DeviceAttribute.h"

#include "platform/Bundle.h"
#include "platform/Device.h"
#include "platform/Locale.h"
#include "support/LibraryBundle.h"
#include "support/RawValues.h"

namespace pulsegram {
namespace {

// Thirteen distinct wire names, one per enumerator; `rawValue` and `deviceAttributeFromRawValue`
// both go through this table, so renaming an entry changes both directions.
constexpr RawValueTable<DeviceAttribute, 13> kRawValues{{{
    {DeviceAttribute::deviceId, "Device ID"},
    {DeviceAttribute::deviceName, "Device Name"},
    {DeviceAttribute::make, "Make"},
    {DeviceAttribute::model, "Model"},
    {DeviceAttribute::os, "OS"},
    {DeviceAttribute::osVersion, "OS Version"},
    {DeviceAttribute::systemLanguageCode, "System Language"},
    {DeviceAttribute::systemCurrencyCode, "System Currency"},
    {DeviceAttribute::systemRegionCode, "System Region"},
    {DeviceAttribute::appName, "App Name"},
    {DeviceAttribute::appBundleId, "App Bundle Identifier"},
    {DeviceAttribute::appBuild, "App Build"},
    {DeviceAttribute::appVersion, "App Version"},
}}};

}  // namespace

std::string_view rawValue(DeviceAttribute attribute) noexcept { return kRawValues.rawValue(attribute); }

std::optional<DeviceAttribute> deviceAttributeFromRawValue(std::string_view text) noexcept {
  return kRawValues.fromRawValue(text);
}

// What the attributes are read from, each read at most once for however many attributes.
struct DeviceAttributes::Sources {
  const platform::Device& device = platform::Device::current();
  const platform::Bundle& bundle = platform::Bundle::main();
  std::optional<platform::Device::OperatingSystem> system;  // os-release, read when first needed

  // Both `os` and `osVersion` go through here, so with a shared `Sources` the system record is
  // fetched once for the pair.
  const platform::Device::OperatingSystem& operatingSystem() {
    if (!system) system = device.operatingSystem();
    return *system;
  }
};

std::optional<std::string> DeviceAttributes::value(DeviceAttribute attribute) {
  Sources sources;
  return value(attribute, sources);
}

std::optional<std::string> DeviceAttributes::value(DeviceAttribute attribute, Sources& sources) {
  using Fact = platform::Device::Fact;
  switch (attribute) {
    // Device and bundle identifiers come from `LibraryBundle`, not from the device facts or bundle
    // info below.
    case DeviceAttribute::deviceId: return LibraryBundle::shared().deviceId();
    case DeviceAttribute::deviceName: return sources.device.fact(Fact::name);
    case DeviceAttribute::make: return sources.device.fact(Fact::make);
    case DeviceAttribute::model: return sources.device.fact(Fact::model);
    case DeviceAttribute::os: return sources.operatingSystem().name;
    case DeviceAttribute::osVersion: return sources.operatingSystem().version;
    case DeviceAttribute::systemLanguageCode: return platform::languageCode();
    case DeviceAttribute::systemCurrencyCode: return platform::currencyCode();
    case DeviceAttribute::systemRegionCode: return platform::regionCode();
    case DeviceAttribute::appName: {
      // The display name wins when present; otherwise the bundle name, and absent when neither is
      // there.
      auto displayName = sources.bundle.string("CFBundleDisplayName");
      return displayName ? displayName : sources.bundle.string("CFBundleName");
    }
    case DeviceAttribute::appBundleId: return LibraryBundle::shared().bundleId();
    case DeviceAttribute::appBuild: return sources.bundle.string("CFBundleVersion");
    case DeviceAttribute::appVersion: return sources.bundle.string("CFBundleShortVersionString");
  }
  return std::nullopt;
}

std::map<std::string, std::string> DeviceAttributes::infoDictionary() {
  Sources sources;
  std::map<std::string, std::string> dictionary;
  for (auto attribute : allCases) {
    // Attributes without a value are left out, and keys sort by wire name, not `allCases` order;
    // with no currency code from the platform, for instance, "System Currency" is missing.
    if (auto found = value(attribute, sources)) dictionary.emplace(rawValue(attribute), std::move(*found));
  }
  return dictionary;
}

}  // namespace pulsegram
