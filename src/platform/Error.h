#pragma once

#include <map>
#include <optional>
#include <string>

namespace pulsegram::platform {

/// A platform error object: what failures look like when they travel through tasks and logs.
struct Error {
  std::string domain;
  long code = 0;
  std::map<std::string, std::string> userInfo;
  std::string description;           // the error's default text description
  std::string localizedDescription;  // the text meant for people

  /// The user-info entry under `key`, or the empty text.
  std::string userInfoValue(const std::string& key) const;
};

inline constexpr const char* kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
inline constexpr const char* kLocalizedRecoverySuggestionKey = "NSLocalizedRecoverySuggestion";

/// An error with the given domain and code, whose descriptions follow the usual shape.
Error makeError(std::string domain, long code, std::map<std::string, std::string> userInfo = {},
                std::string localizedDescription = {});

}  // namespace pulsegram::platform

namespace pulsegram::platform {

/// A platform exception object, as the remote log can carry one.
struct Exception {
  std::string name;
  std::string reason;                                          // empty when it has none
  std::optional<std::map<std::string, std::string>> userInfo;  // absent when it has none
};

}  // namespace pulsegram::platform
