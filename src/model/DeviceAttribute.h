#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pulsegram {

/// The facts the library reports about the device and the host application. Each one's raw
/// value ("Device ID", "OS Version", ...) is its name on the wire.
enum class DeviceAttribute {
  deviceId,
  deviceName,
  make,
  model,
  os,
  osVersion,
  systemLanguageCode,
  systemCurrencyCode,
  systemRegionCode,
  appName,
  appBundleId,
  appBuild,
  appVersion,
};

/// Reads the device attributes from the platform: the device's facts, the current locale and the
/// host's bundle info, afresh at every call. Thread-safe.
class DeviceAttributes {
 public:
  /// Every attribute, in the order above.
  static constexpr std::array<DeviceAttribute, 13> allCases{
      DeviceAttribute::deviceId,
      DeviceAttribute::deviceName,
      DeviceAttribute::make,
      DeviceAttribute::model,
      DeviceAttribute::os,
      DeviceAttribute::osVersion,
      DeviceAttribute::systemLanguageCode,
      DeviceAttribute::systemCurrencyCode,
      DeviceAttribute::systemRegionCode,
      DeviceAttribute::appName,
      DeviceAttribute::appBundleId,
      DeviceAttribute::appBuild,
      DeviceAttribute::appVersion,
  };

  /// The current value of `attribute`; absent when the platform has none. Application values
  /// are the bundle info's texts: an entry of another kind counts as absent.
  static std::optional<std::string> value(DeviceAttribute attribute);

  /// Raw value to value for every attribute that has one; the others are left out.
  static std::map<std::string, std::string> infoDictionary();

 private:
  struct Sources;
  static std::optional<std::string> value(DeviceAttribute attribute, Sources& sources);
};

/// The attribute's wire name.
std::string_view rawValue(DeviceAttribute attribute) noexcept;

/// The attribute whose raw value is exactly `text` (case-sensitive), or nothing.
std::optional<DeviceAttribute> deviceAttributeFromRawValue(std::string_view text) noexcept;

}  // namespace pulsegram
