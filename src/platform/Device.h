#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pulsegram::platform {

/// Facts about the device the library runs on. Each fact is read afresh from the system at
/// every call (nothing is cached), unless the host or a test overrode it. Thread-safe.
class Device {
 public:
  /// The process-wide device.
  static Device& current();

  enum class Fact { identifierForVendor, name, make, model, systemName, systemVersion };

  /// An identifier of this device for the host application's vendor, as 36 upper-case UUID
  /// characters: a name-based (SHA-1) UUID of the machine id (/etc/machine-id, else
  /// /var/lib/dbus/machine-id) and the vendor (the bundle identifier up to its last '.', or the
  /// executable's name without a bundle identifier). Absent when no machine id can be read.
  std::optional<std::string> identifierForVendor() const;

  /// The host name; absent when the system gives none.
  std::optional<std::string> name() const;

  /// The hardware's maker: the firmware's system vendor, trimmed; absent when unreadable or empty.
  std::optional<std::string> make() const;

  /// The hardware model: the firmware's product name when readable, else the machine
  /// architecture (uname).
  std::optional<std::string> model() const;

  /// The operating system's name: os-release NAME, else "Linux".
  std::optional<std::string> systemName() const;

  /// The operating system's version: os-release VERSION_ID, else the kernel release.
  std::optional<std::string> systemVersion() const;

  /// Both of the above from one reading of os-release.
  struct OperatingSystem {
    std::optional<std::string> name;
    std::optional<std::string> version;
  };
  OperatingSystem operatingSystem() const;

  /// The value of `fact`, whichever of the functions above it is.
  std::optional<std::string> fact(Fact fact) const;

  /// Makes `fact` answer `value` (nullopt: absent; ill-formed UTF-8 repaired) until reset.
  void setOverride(Fact fact, std::optional<std::string> value);
  /// Makes `fact` come from the system again.
  void resetOverride(Fact fact);
  void resetOverrides();

  /// Reads the system's files (machine id, os-release, firmware vendor and product name) beneath `root`
  /// instead of "/" (empty restores "/"). For tests.
  void setFileSystemRoot(std::filesystem::path root);

  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

 private:
  std::optional<std::optional<std::string>> overrideFor(Fact fact) const;
  std::filesystem::path systemFile(std::string_view absolutePath) const;

  mutable std::mutex mutex_;  // guards overrides_ and root_
  std::array<std::optional<std::optional<std::string>>, 6> overrides_;
  std::filesystem::path root_;
};

/// The value of `key` in os-release `contents`: KEY=value lines, values optionally quoted in
/// shell style, ill-formed UTF-8 repaired. Absent when no line sets it or the value is empty.
std::optional<std::string> osReleaseValue(std::string_view contents, std::string_view key);

/// The vendor identifier for `machineId` and `vendor` (see Device::identifierForVendor).
std::string vendorIdentifier(std::string_view machineId, std::string_view vendor);

}  // namespace pulsegram::platform
