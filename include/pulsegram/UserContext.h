#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pulsegram/Export.h"
namespace pulsegram {

/// A read-only view of what the library knows about the current user and configuration. Every
/// property is read afresh at each call, from memory (never from disk). Thread-safe.
class PULSEGRAM_EXPORT UserContextProtocol {
 public:
  virtual ~UserContextProtocol() = default;
  /// Whether a user record exists (the library has been configured on this data directory).
  virtual bool isInitialized() const = 0;
  virtual std::optional<std::string> userId() const = 0;
  /// "GUEST" for a generated guest, "AUTH" for a user id the host set.
  virtual std::optional<std::string> loginMechanism() const = 0;
  virtual std::optional<std::string> appId() const = 0;
  virtual std::optional<std::string> organizationId() const = 0;
  virtual std::optional<std::string> deviceAppSignature() const = 0;
};

/// The library's user context.
class PULSEGRAM_EXPORT UserContext final : public UserContextProtocol {
 public:
  /// The library's own context until the host installs another. Thread-safe.
  static std::shared_ptr<UserContextProtocol> shared();
  /// Replaces `shared()` (nullptr restores the library's own).
  static void setShared(std::shared_ptr<UserContextProtocol> replacement);

  bool isInitialized() const override;
  std::optional<std::string> userId() const override;
  std::optional<std::string> loginMechanism() const override;
  std::optional<std::string> appId() const override;
  std::optional<std::string> organizationId() const override;
  std::optional<std::string> deviceAppSignature() const override;
  std::optional<std::string> customerAccountId() const;
};

}  // namespace pulsegram
