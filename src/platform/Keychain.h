#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/Error.h"
#include "platform/Result.h"

namespace pulsegram::platform {

/// The domain of keychain errors other than operating-system ones (those come in
/// kPosixErrorDomain, see Files.h).
inline constexpr const char* kKeychainErrorDomain = "PulsegramKeychainErrorDomain";

/// Codes of kKeychainErrorDomain.
enum class KeychainErrorCode : long {
  noStore = 1,     // the store factory gave no store
  unsafeItem = 2,  // the item's file is not a regular file owned by this user
  noName = 3,      // the item's file name (a digest) could not be computed
};

/// The outcome of a keychain read: the text found, nothing stored, or a failure. A value type.
class KeychainReadResult {
 public:
  static KeychainReadResult found(std::string text) { return KeychainReadResult(std::move(text)); }
  static KeychainReadResult nothingStored() { return KeychainReadResult(std::monostate{}); }
  static KeychainReadResult failed(Error error) { return KeychainReadResult(std::move(error)); }

  bool isFound() const { return std::holds_alternative<std::string>(outcome_); }
  bool isNothingStored() const { return std::holds_alternative<std::monostate>(outcome_); }
  bool isFailed() const { return std::holds_alternative<Error>(outcome_); }

  /// The text when found; nullopt when nothing is stored or the read failed.
  std::optional<std::string> text() const;
  /// The failure, when the read failed.
  std::optional<Error> error() const;

 private:
  explicit KeychainReadResult(std::variant<std::monostate, std::string, Error> outcome)
      : outcome_(std::move(outcome)) {}
  std::variant<std::monostate, std::string, Error> outcome_;
};

/// Where keychain items live: text values addressed by a service name and a key. Implementations
/// are thread-safe and never throw.
class KeychainStore {
 public:
  virtual ~KeychainStore() = default;
  virtual KeychainReadResult read(const std::string& service, const std::string& key) = 0;
  /// Stores `value`, replacing any earlier one.
  virtual Result<> write(const std::string& service, const std::string& key, const std::string& value) = 0;
  /// Deletes the item, if there is one.
  virtual Result<> remove(const std::string& service, const std::string& key) = 0;
};

/// The default store: under `folder` (mode 0700), one folder per service (0700) holding one file
/// per key (0600), named by the SHA-256 of the service and of the key so that any text is a
/// safe name. Files are replaced atomically. A read refuses a symbolic link or a file that this
/// user doesn't own, and takes back group and other permissions from an item that has them.
class FileKeychainStore final : public KeychainStore {
 public:
  explicit FileKeychainStore(std::filesystem::path folder);
  KeychainReadResult read(const std::string& service, const std::string& key) override;
  Result<> write(const std::string& service, const std::string& key, const std::string& value) override;
  Result<> remove(const std::string& service, const std::string& key) override;

  /// The file that holds (or would hold) the item; empty when its name can't be computed.
  std::filesystem::path itemPath(const std::string& service, const std::string& key) const;

 private:
  const std::filesystem::path folder_;
};

/// The items of one service. Thread-safe; operations block on the store (file I/O by default).
class Keychain {
 public:
  /// A keychain over the store that the factory in force makes now.
  explicit Keychain(std::string service);

  const std::string& service() const { return service_; }

  /// The text stored under `key`, nothing, or the failure.
  KeychainReadResult getString(const std::string& key) const;

  /// Stores `value` under `key`; returns the failure, if any.
  Result<> set(const std::string& value, const std::string& key) const;

  /// Deletes what is stored under `key`; returns the failure, if any.
  Result<> remove(const std::string& key) const;

  /// Makes the store behind keychains created from now on.
  using StoreFactory = std::function<std::shared_ptr<KeychainStore>()>;

  /// Installs `factory` process-wide (empty restores the default: a FileKeychainStore over
  /// "Keychain" in the application-support directory in force when a keychain is created).
  /// Thread-safe.
  static void setStoreFactory(StoreFactory factory);

 private:
  std::string service_;
  std::shared_ptr<KeychainStore> store_;  // may be null when a factory gave none
};

}  // namespace pulsegram::platform
