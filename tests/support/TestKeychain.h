#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/Keychain.h"

namespace pulsegram::testing {

/// An in-memory keychain store whose reads and writes fail on demand. Thread-safe.
class TestKeychainStore final : public platform::KeychainStore {
 public:
  /// The domain of the failures it makes up; code 1 for reads, 2 for writes.
  static constexpr const char* kErrorDomain = "TestKeychain";

  platform::KeychainReadResult read(const std::string& service, const std::string& key) override;
  Result<> write(const std::string& service, const std::string& key, const std::string& value) override;
  /// Fails like a write while writes fail.
  Result<> remove(const std::string& service, const std::string& key) override;

  /// While set, every read (write) fails and changes nothing.
  void setFailReads(bool fail) { failReads_ = fail; }
  void setFailWrites(bool fail) { failWrites_ = fail; }

  /// What is stored, bypassing the failure switches.
  std::optional<std::string> item(const std::string& service, const std::string& key) const;
  std::map<std::pair<std::string, std::string>, std::string> items() const;

  /// Calls made so far, failed ones included.
  std::size_t readCount() const { return reads_; }
  std::size_t writeCount() const { return writes_; }

 private:
  std::atomic<bool> failReads_{false};
  std::atomic<bool> failWrites_{false};
  std::atomic<std::size_t> reads_{0};
  std::atomic<std::size_t> writes_{0};
  mutable std::mutex mutex_;                                          // guards items_
  std::map<std::pair<std::string, std::string>, std::string> items_;  // by (service, key)
};

/// Makes every keychain created from now on use one new TestKeychainStore, and returns it.
/// `platform::Keychain::setStoreFactory({})` restores the file keychain.
std::shared_ptr<TestKeychainStore> installTestKeychain();

}  // namespace pulsegram::testing
