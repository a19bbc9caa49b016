/*
 * Builds error values whose description texts are derived from the domain, the code and the user
 * info, and looks up user-info entries with an empty-text fallback.
 */
#include "platform/Error.h"

namespace pulsegram::platform {

std::string Error::userInfoValue(const std::string& key) const {
  auto found = userInfo.find(key);
  return found == userInfo.end() ? std::string{} : found->second;
}

Error makeError(std::string domain, long code, std::map<std::string, std::string> userInfo,
                std::string localizedDescription) {
  Error error;
  error.domain = std::move(domain);
  error.code = code;
  error.userInfo = std::move(userInfo);
  // With no text given, makeError("X", 4) gets the localized text "The operation couldn't be
  // completed. (X error 4.)".
  error.localizedDescription =
      localizedDescription.empty()
          ? "The operation couldn't be completed. (" + error.domain + " error " + std::to_string(code) + ".)"
          : std::move(localizedDescription);
  error.description = "Error Domain=" + error.domain + " Code=" + std::to_string(code) + " \"" +
                      error.localizedDescription + "\"";
  if (!error.userInfo.empty()) {
    error.description += " UserInfo={";
    bool first = true;
    // std::map iterates in key order, so {{"b","2"},{"a","1"}} always appends " UserInfo={a=1,
    // b=2}", whatever order the caller listed them in.
    for (const auto& [key, value] : error.userInfo) {
      if (!first) error.description += ", ";
      first = false;
      error.description += key + "=" + value;
    }
    error.description += "}";
  }
  return error;
}

}  // namespace pulsegram::platform
