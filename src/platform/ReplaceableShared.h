#pragma once

#include <memory>
#include <mutex>

namespace pulsegram::platform {

/// The host's replacement for one of the library's shared objects, if it installed one.
/// Thread-safe.
template <class Protocol>
class ReplaceableShared {
 public:
  std::shared_ptr<Protocol> replacement() const {
    std::lock_guard lock(mutex_);
    return replacement_;
  }

  /// The replacement, else `own`: an object of the library's that lives for the process (the
  /// pointer returned for it owns nothing).
  std::shared_ptr<Protocol> currentOr(Protocol& own) const {
    if (auto installed = replacement()) return installed;
    return std::shared_ptr<Protocol>(std::shared_ptr<void>(), &own);
  }

  void set(std::shared_ptr<Protocol> replacement) {
    std::lock_guard lock(mutex_);
    replacement_ = std::move(replacement);
  }

 private:
  mutable std::mutex mutex_;  // guards replacement_
  std::shared_ptr<Protocol> replacement_;
};

}  // namespace pulsegram::platform
