#pragma once

#include <atomic>

namespace pulsegram::platform {

/// Counts requests in flight. Linux has no system-wide activity indicator, so the count is only
/// kept (hosts and tests may read it). Thread-safe.
class NetworkActivityIndicatorManager {
 public:
  /// The process-wide counter. Never destroyed.
  static NetworkActivityIndicatorManager& shared() {
    static auto* manager = new NetworkActivityIndicatorManager;
    return *manager;
  }

  void incrementActivityCount() { count_.fetch_add(1, std::memory_order_relaxed); }
  void decrementActivityCount() { count_.fetch_sub(1, std::memory_order_relaxed); }
  int activityCount() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> count_{0};
};

}  // namespace pulsegram::platform
