#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pulsegram::platform {

/// A bundle's info dictionary: the host application's (identifier, names, version, build) or
/// the library's own resources. Thread-safe.
class Bundle {
 public:
  /// The host application's bundle. Until the host sets an info dictionary it holds only
  /// "CFBundleName" = the executable's file name.
  static Bundle& main();

  /// Replaces the info dictionary (a JSON object; anything else is ignored). Ill-formed UTF-8 in
  /// its keys and texts, at any depth, is repaired.
  void setInfoDictionary(nlohmann::json dictionary);
  nlohmann::json infoDictionary() const;

  /// The value under `key`, or nullopt when absent.
  std::optional<nlohmann::json> object(const std::string& key) const;

  /// The value under `key` when it is text.
  std::optional<std::string> string(const std::string& key) const;

  explicit Bundle(nlohmann::json dictionary);

 private:
  mutable std::mutex mutex_;  // guards dictionary_
  nlohmann::json dictionary_;
};

/// The running executable's file name ("pulsegram" when it can't be found).
std::string executableName();

}  // namespace pulsegram::platform
