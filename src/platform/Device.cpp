/*
 * Reports facts about the machine: each accessor first honours an override set through
 * setOverride, otherwise reads system files, optionally under a root set with setFileSystemRoot,
 * or asks gethostname or uname. The vendor identifier is a name-based SHA-1 UUID of the machine id
 * and the host's vendor prefix, so it repeats across runs for one vendor on one machine. Overrides
 * and the root share one mutex, held only to read them; file reads happen outside it.
 */
#include "platform/Device.h"

#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <sstream>

#include "platform/Bundle.h"
#include "platform/Utf8.h"

namespace pulsegram::platform {
namespace {

// The namespace of vendor identifiers. Changing it would change every device's identifier.
constexpr const char* kVendorNamespace = "bb2fbc64-a796-4d68-b723-f05356a6c6a7";

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  if (!input) return std::nullopt;
  std::ostringstream contents;
  contents << input.rdbuf();
  // Only a hard stream error rejects the contents; an empty file gives an empty string.
  if (input.bad()) return std::nullopt;
  return contents.str();
}

std::string trimmed(std::string_view text) {
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

/// A machine id is 32 hexadecimal digits; anything else ("uninitialized", damage) is no id.
std::optional<std::string> machineIdIn(const std::filesystem::path& path) {
  auto contents = readFile(path);
  if (!contents) return std::nullopt;
  auto id = trimmed(*contents);
  if (id.size() != 32 || !std::all_of(id.begin(), id.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return std::nullopt;
  }
  // Lower-casing means a machine id that differs only in letter case gives the same identifier.
  std::transform(id.begin(), id.end(), id.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return id;
}

std::string vendorOfHost() {
  auto identifier = Bundle::main().string("CFBundleIdentifier").value_or("");
  if (identifier.empty()) return executableName();
  // Drops the last dot-separated part: "com.example.app" becomes "com.example"; an identifier
  // without a dot, or whose only dot leads, is used whole.
  auto dot = identifier.rfind('.');
  if (dot == std::string::npos || dot == 0) return identifier;
  return identifier.substr(0, dot);
}

}  // namespace

std::optional<std::string> osReleaseValue(std::string_view contents, std::string_view key) {
  std::istringstream lines{std::string(contents)};
  std::string line;
  while (std::getline(lines, line)) {
    auto text = trimmed(line);
    auto equals = text.find('=');
    // Skips blank lines, comments and lines without '='; the key must match exactly, and the first
    // matching line wins.
    if (text.empty() || text.front() == '#' || equals == std::string::npos) continue;
    if (std::string_view(text).substr(0, equals) != key) continue;
    std::string_view raw = std::string_view(text).substr(equals + 1);
    std::string value;
    // A quoted value ends at the matching quote, and inside double quotes a backslash keeps the
    // next character, so "A \"B\"" yields A "B"; unquoted values are taken as they stand.
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      char quote = raw.front();
      for (std::size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = raw;
    }
    // An empty value counts as absent, so callers fall back as if the key were missing.
    return nonEmpty(repairUtf8(value));
  }
  return std::nullopt;
}

std::string vendorIdentifier(std::string_view machineId, std::string_view vendor) {
  uuid_t space;
  uuid_parse(kVendorNamespace, space);
  // The machine id has a fixed length, so plain concatenation can't make two pairs collide.
  std::string name = std::string(machineId) + std::string(vendor);
  uuid_t id;
  // uuid_generate_sha1 hashes the name with the namespace into a version-5 UUID, fixed for a given
  // pair of inputs.
  uuid_generate_sha1(id, space, name.data(), name.size());
  char text[37];
  // The upper-case text is 36 characters plus a terminator, hence the 37-byte buffer.
  uuid_unparse_upper(id, text);
  return std::string(text, 36);
}

Device& Device::current() {
  static auto* device = new Device;
  return *device;
}

std::optional<std::optional<std::string>> Device::overrideFor(Fact fact) const {
  std::lock_guard lock(mutex_);
  // The outer optional says whether an override exists; the inner one is the chosen value, which
  // may itself be absent.
  return overrides_[static_cast<std::size_t>(fact)];
}

std::filesystem::path Device::systemFile(std::string_view absolutePath) const {
  std::lock_guard lock(mutex_);
  if (root_.empty()) return std::filesystem::path(absolutePath);
  // relative_path drops the leading slash, so /etc/machine-id under root /tmp/r becomes
  // /tmp/r/etc/machine-id.
  return root_ / std::filesystem::path(absolutePath).relative_path();
}

std::optional<std::string> Device::identifierForVendor() const {
  if (auto chosen = overrideFor(Fact::identifierForVendor)) return *chosen;
  auto machineId = machineIdIn(systemFile("/etc/machine-id"));
  // Falls back to the D-Bus copy when the first file is missing or not 32 hexadecimal digits.
  if (!machineId) machineId = machineIdIn(systemFile("/var/lib/dbus/machine-id"));
  if (!machineId) return std::nullopt;
  return vendorIdentifier(*machineId, vendorOfHost());
}

std::optional<std::string> Device::name() const {
  if (auto chosen = overrideFor(Fact::name)) return *chosen;
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so a name truncated by gethostname is still terminated.
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  return nonEmpty(repairUtf8(host));
}

std::optional<std::string> Device::make() const {
  if (auto chosen = overrideFor(Fact::make)) return *chosen;
  auto vendor = readFile(systemFile("/sys/class/dmi/id/sys_vendor"));
  if (!vendor) return std::nullopt;
  return nonEmpty(repairUtf8(trimmed(*vendor)));
}

std::optional<std::string> Device::model() const {
  if (auto chosen = overrideFor(Fact::model)) return *chosen;
  // The DMI product name wins; a missing or blank one falls back to uname's machine field, e.g.
  // x86_64.
  if (auto product = readFile(systemFile("/sys/class/dmi/id/product_name"))) {
    if (auto name = nonEmpty(repairUtf8(trimmed(*product)))) return name;
  }
  struct utsname system {};
  if (::uname(&system) != 0) return std::nullopt;
  return nonEmpty(repairUtf8(system.machine));
}

std::optional<std::string> Device::systemName() const { return operatingSystem().name; }

std::optional<std::string> Device::systemVersion() const { return operatingSystem().version; }

Device::OperatingSystem Device::operatingSystem() const {
  auto chosenName = overrideFor(Fact::systemName);
  auto chosenVersion = overrideFor(Fact::systemVersion);
  std::optional<std::string> release;
  // os-release is read only when at least one of the two facts lacks an override, trying /etc
  // before /usr/lib.
  if (!chosenName || !chosenVersion) {
    release = readFile(systemFile("/etc/os-release"));
    if (!release) release = readFile(systemFile("/usr/lib/os-release"));
  }
  OperatingSystem system;
  if (chosenName) {
    system.name = *chosenName;
  } else {
    system.name = release ? osReleaseValue(*release, "NAME") : std::nullopt;
    // Without an override or a NAME entry the name is "Linux", so it is present unless an override
    // says otherwise.
    if (!system.name) system.name = "Linux";
  }
  if (chosenVersion) {
    system.version = *chosenVersion;
  } else {
    system.version = release ? osReleaseValue(*release, "VERSION_ID") : std::nullopt;
    struct utsname kernel {};
    // Without VERSION_ID the kernel release from uname stands in, e.g. 6.1.0.
    if (!system.version && ::uname(&kernel) == 0) system.version = nonEmpty(repairUtf8(kernel.release));
  }
  return system;
}

std::optional<std::string> Device::fact(Fact which) const {
  switch (which) {
    case Fact::identifierForVendor: return identifierForVendor();
    case Fact::name: return name();
    case Fact::make: return make();
    case Fact::model: return model();
    case Fact::systemName: return systemName();
    case Fact::systemVersion: return systemVersion();
  }
  return std::nullopt;
}

void Device::setOverride(Fact fact, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  // emplace records an override even when value is nullopt, making the fact read as absent;
  // resetOverride instead restores the real lookup.
  overrides_[static_cast<std::size_t>(fact)].emplace(value ? std::optional(repairUtf8(*value))
                                                           : std::nullopt);
}

void Device::resetOverride(Fact fact) {
  std::lock_guard lock(mutex_);
  overrides_[static_cast<std::size_t>(fact)].reset();
}

void Device::resetOverrides() {
  std::lock_guard lock(mutex_);
  for (auto& chosen : overrides_) chosen.reset();
}

void Device::setFileSystemRoot(std::filesystem::path root) {
  std::lock_guard lock(mutex_);
  // Nothing is cached, so the new root applies from the next read.
  root_ = std::move(root);
}

}  // namespace pulsegram::platform
