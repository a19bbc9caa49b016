#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace pulsegram {

/// Who the library reports as, beyond what the store keeps: the ids the last configuration gave
/// (organization id, which also chooses the server, and customer account id), this
/// installation's device-app signature and the current session's id. The entry object and the
/// session manager set them; request builders and endpoints read them when a request is built.
/// Values are stored as given: text is repaired where it enters, before it gets here.
/// Thread-safe.
class ReportingIdentity {
 public:
  static ReportingIdentity& shared();

  /// Replaces both configuration ids (absent ones are cleared).
  void setConfiguredIds(std::optional<std::string> organizationId,
                        std::optional<std::string> customerAccountId);
  void setCustomerAccountId(std::optional<std::string> customerAccountId);
  void setDeviceAppSignature(std::string signature);
  void setSessionId(std::optional<std::string> sessionId);
  /// Clears every value (the local data was erased).
  void forget();

  std::optional<std::string> organizationId() const;
  std::optional<std::string> customerAccountId() const;
  std::optional<std::string> deviceAppSignature() const;
  std::optional<std::string> sessionId() const;

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::optional<std::string> organizationId_;
  std::optional<std::string> customerAccountId_;
  std::optional<std::string> deviceAppSignature_;
  std::optional<std::string> sessionId_;
};

}  // namespace pulsegram
