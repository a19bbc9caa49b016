#pragma once

#include <memory>
#include <mutex>

namespace pulsegram {

/// The host's replacement for one of the library's shared objects, if it installed one.
/// Thread-safe.
template <class Protocol>
class ReplaceableShared {
 public:
  std::shared_ptr<Protocol> replacement() const {
    std::lock_guard lock(mutex_);
    return replacement_;
  }

  void set(std::shared_ptr<Protocol> replacement) {
    std::lock_guard lock(mutex_);
    replacement_ = std::move(replacement);
  }

 private:
  mutable std::mutex mutex_;  // guards replacement_
  std::shared_ptr<Protocol> replacement_;
};

}  // namespace pulsegram
