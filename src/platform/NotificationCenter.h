#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/DispatchQueue.h"

namespace pulsegram::platform {

/// A posted notification: its name, the identity of its sender (may be null) and its user info.
struct Notification {
  std::string name;
  const void* sender = nullptr;
  nlohmann::json userInfo;
};

/// Delivers named notifications to observers, in the order they were registered. Observers are
/// never removed (the library keeps its observers for the life of the process). Posting from any
/// thread is safe, also while observers are being added.
class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;

  /// The process-wide centre.
  static NotificationCenter& defaultCenter();

  /// Calls `block` for every notification named `name` whose sender is `sender` (nullptr: from
  /// any sender). With a queue, the block is submitted to it; without, it runs on the posting
  /// thread before `post` returns.
  void addObserver(std::string name, const void* sender, std::shared_ptr<DispatchQueue> queue, Block block);

  /// Delivers a notification to the matching observers registered before the call.
  void post(const std::string& name, const void* sender = nullptr, nlohmann::json userInfo = nullptr);

  /// How many observers are registered for `name` (diagnostics and tests).
  std::size_t observerCount(const std::string& name) const;

 private:
  struct Observer {
    std::string name;
    const void* sender;
    std::shared_ptr<DispatchQueue> queue;
    Block block;
  };

  mutable std::mutex mutex_;  // guards observers_
  std::vector<std::shared_ptr<const Observer>> observers_;
};

/// The host application's lifecycle, which the host reports from its own event loop.
class Application {
 public:
  static constexpr const char* didBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
  static constexpr const char* willResignActiveNotification = "UIApplicationWillResignActiveNotification";

  /// Posts the did-become-active notification on the default centre, on the calling thread.
  static void didBecomeActive();
  /// Posts the will-resign-active notification on the default centre, on the calling thread.
  static void willResignActive();
};

}  // namespace pulsegram::platform
