/*
 * Holds info dictionaries as JSON objects behind a mutex, repairing ill-formed UTF-8 on the way
 * in. main() starts the host's bundle with only the executable's name until the host supplies a
 * dictionary, and executableName reads the /proc/self/exe link.
 */
#include "platform/Bundle.h"

#include <filesystem>
#include <system_error>

#include "platform/Utf8.h"

namespace pulsegram::platform {

// The host's texts travel in request bodies, which can't be written with ill-formed UTF-8 in them.
Bundle::Bundle(nlohmann::json dictionary)
    : dictionary_(dictionary.is_object() ? repairUtf8InJson(std::move(dictionary))
                                         : nlohmann::json::object()) {}

Bundle& Bundle::main() {
  // Never freed, so the bundle stays usable during static destruction.
  static auto* bundle = new Bundle(nlohmann::json{{"CFBundleName", executableName()}});
  return *bundle;
}

void Bundle::setInfoDictionary(nlohmann::json dictionary) {
  if (!dictionary.is_object()) return;
  // Repairs before taking the lock, so the lock is held only for the swap.
  auto repaired = repairUtf8InJson(std::move(dictionary));
  std::lock_guard lock(mutex_);
  dictionary_ = std::move(repaired);
}

nlohmann::json Bundle::infoDictionary() const {
  std::lock_guard lock(mutex_);
  return dictionary_;
}

std::optional<nlohmann::json> Bundle::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = dictionary_.find(key);
  if (found == dictionary_.end()) return std::nullopt;
  // Returns a copy, so the result can't change under the caller when the dictionary is replaced.
  return *found;
}

std::optional<std::string> Bundle::string(const std::string& key) const {
  auto value = object(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string executableName() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  // Falls back to "pulsegram" when the link can't be read, e.g. without /proc.
  if (error || path.filename().empty()) return "pulsegram";
  return repairUtf8(path.filename().string());
}

}  // namespace pulsegram::platform
