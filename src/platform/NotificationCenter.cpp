/*
 * Process-wide publish/subscribe. `addObserver` appends immutable, shared observers to a
 * mutex-guarded vector. `post` copies the matching observers while holding the lock, then delivers
 * outside it: queued to the observer's dispatch queue, or called inline. Because delivery happens
 * outside the lock, a block may add observers or post again. `Application` posts the host's
 * lifecycle notifications on the default center.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>

namespace pulsegram::platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter;
  return *center;
}

void NotificationCenter::addObserver(std::string name, const void* sender,
                                     std::shared_ptr<DispatchQueue> queue, Block block) {
  // The observer is const and shared, so `post` can keep using it after releasing the lock while
  // another thread appends.
  auto observer =
      std::make_shared<const Observer>(Observer{std::move(name), sender, std::move(queue), std::move(block)});
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

void NotificationCenter::post(const std::string& name, const void* sender, nlohmann::json userInfo) {
  std::vector<std::shared_ptr<const Observer>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& observer : observers_) {
      // A null sender in the observer matches any sender; otherwise the match is by pointer
      // identity only.
      if (observer->name == name && (observer->sender == nullptr || observer->sender == sender)) {
        matching.push_back(observer);
      }
    }
  }
  // Nothing is allocated when no observer matches.
  if (matching.empty()) return;
  // A single notification is shared by every queued block, so it outlives this call until the last
  // one runs.
  auto notification = std::make_shared<const Notification>(Notification{name, sender, std::move(userInfo)});
  for (const auto& observer : matching) {
    if (observer->queue) {
      observer->queue->async([observer, notification] { observer->block(*notification); });
    } else {
      try {
        observer->block(*notification);
      } catch (...) {
        // one failing observer must not keep the others from hearing the notification
      }
    }
  }
}

std::size_t NotificationCenter::observerCount(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      observers_.begin(), observers_.end(), [&](const auto& observer) { return observer->name == name; }));
}

void Application::didBecomeActive() { NotificationCenter::defaultCenter().post(didBecomeActiveNotification); }

void Application::willResignActive() {
  NotificationCenter::defaultCenter().post(willResignActiveNotification);
}

}  // namespace pulsegram::platform
