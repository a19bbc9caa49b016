/*
 * Implements the in-memory keychain store. Each call first bumps its counter, then returns a
 * made-up error if its failure switch is on, and only then touches the map under the mutex.
 * `installTestKeychain` hands the same store to every keychain through the factory.
 */
#include "support/TestKeychain.h"

namespace pulsegram::testing {

platform::KeychainReadResult TestKeychainStore::read(const std::string& service, const std::string& key) {
  ++reads_;
  // Fails with code 1 without looking at the map. The read is still counted.
  if (failReads_) return platform::KeychainReadResult::failed(platform::makeError(kErrorDomain, 1));
  auto found = item(service, key);
  return found ? platform::KeychainReadResult::found(std::move(*found))
               : platform::KeychainReadResult::nothingStored();
}

Result<> TestKeychainStore::write(const std::string& service, const std::string& key,
                                  const std::string& value) {
  ++writes_;
  if (failWrites_) return platform::makeError(kErrorDomain, 2);
  std::lock_guard lock(mutex_);
  items_[{service, key}] = value;
  return {};
}

// Counts as a write and fails the same way, with code 2. Erasing a missing entry still succeeds.
Result<> TestKeychainStore::remove(const std::string& service, const std::string& key) {
  ++writes_;
  if (failWrites_) return platform::makeError(kErrorDomain, 2);
  std::lock_guard lock(mutex_);
  items_.erase({service, key});
  return {};
}

std::optional<std::string> TestKeychainStore::item(const std::string& service, const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = items_.find({service, key});
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

std::map<std::pair<std::string, std::string>, std::string> TestKeychainStore::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::shared_ptr<TestKeychainStore> installTestKeychain() {
  auto store = std::make_shared<TestKeychainStore>();
  // The factory holds a shared_ptr, so the store lives as long as the factory stays installed.
  platform::Keychain::setStoreFactory([store] { return store; });
  return store;
}

}  // namespace pulsegram::testing
