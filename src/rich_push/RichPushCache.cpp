#include "rich_push/RichPushCache.h"

#include <nlohmann/json.hpp>

#include "platform/UserDefaults.h"

namespace pulsegram {

RichPushCache& RichPushCache::shared() {
  static auto* cache = new RichPushCache;
  return *cache;
}

RichPushCache::RichPushCache() {
  auto stored = platform::UserDefaults::standard().string(userDefaultsKey);
  if (!stored) return;
  auto ids = nlohmann::json::parse(*stored, nullptr, false);
  if (!ids.is_array()) return;
  for (const auto& id : ids) {
    if (id.is_string()) showInAppPopUpNotificaionIds_.insert(id.get<std::string>());
  }
}

bool RichPushCache::isShownNotificaitonId(const std::string& notificationId) const {
  std::lock_guard lock(mutex_);
  return showInAppPopUpNotificaionIds_.contains(notificationId);
}

// Both run on the thread that shows screens: the defaults write their file from their own
// background queue, never here. Under the lock, so that the defaults never get an older set
// after a newer one.
void RichPushCache::add(const std::string& notificationId) {
  std::lock_guard lock(mutex_);
  if (!showInAppPopUpNotificaionIds_.insert(notificationId).second) return;
  // The ids came from parsed JSON or repaired texts; replacing is only a last guard.
  platform::UserDefaults::standard().set(nlohmann::json(showInAppPopUpNotificaionIds_)
                                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                         userDefaultsKey);
}

void RichPushCache::clear() {
  std::lock_guard lock(mutex_);
  showInAppPopUpNotificaionIds_.clear();
  platform::UserDefaults::standard().removeObject(userDefaultsKey);
}

}  // namespace pulsegram
