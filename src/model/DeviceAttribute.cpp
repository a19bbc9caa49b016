#include "model/DeviceAttribute.h"

#include <utility>

#include "platform/Bundle.h"
#include "platform/Device.h"
#include "platform/Locale.h"
#include "support/VxBundle.h"

namespace pulsegram {
namespace {

constexpr std::array<std::pair<DeviceAttribute, std::string_view>, 13> kRawValues{{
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
}};

}  // namespace

std::string_view rawValue(DeviceAttribute attribute) noexcept {
  for (const auto& [each, raw] : kRawValues) {
    if (each == attribute) return raw;
  }
  return {};
}

std::optional<DeviceAttribute> deviceAttributeFromRawValue(std::string_view text) noexcept {
  for (const auto& [each, raw] : kRawValues) {
    if (raw == text) return each;
  }
  return std::nullopt;
}

std::optional<std::string> DeviceAttributes::value(DeviceAttribute attribute) {
  using Fact = platform::Device::Fact;
  const auto& device = platform::Device::current();
  const auto& bundle = platform::Bundle::main();
  switch (attribute) {
    case DeviceAttribute::deviceId: return VxBundle::shared().deviceId();
    case DeviceAttribute::deviceName: return device.fact(Fact::name);
    case DeviceAttribute::make: return device.fact(Fact::make);
    case DeviceAttribute::model: return device.fact(Fact::model);
    case DeviceAttribute::os: return device.fact(Fact::systemName);
    case DeviceAttribute::osVersion: return device.fact(Fact::systemVersion);
    case DeviceAttribute::systemLanguageCode: return platform::languageCode();
    case DeviceAttribute::systemCurrencyCode: return platform::currencyCode();
    case DeviceAttribute::systemRegionCode: return platform::regionCode();
    case DeviceAttribute::appName: {
      auto displayName = bundle.string("CFBundleDisplayName");
      return displayName ? displayName : bundle.string("CFBundleName");
    }
    case DeviceAttribute::appBundleId: return VxBundle::shared().bundleId();
    case DeviceAttribute::appBuild: return bundle.string("CFBundleVersion");
    case DeviceAttribute::appVersion: return bundle.string("CFBundleShortVersionString");
  }
  return std::nullopt;
}

std::map<std::string, std::string> DeviceAttributes::infoDictionary() {
  std::map<std::string, std::string> dictionary;
  for (auto attribute : allCases) {
    if (auto value = DeviceAttributes::value(attribute))
      dictionary.emplace(rawValue(attribute), std::move(*value));
  }
  return dictionary;
}

}  // namespace pulsegram
