#include "rich_push/RichPushCache.h"

#include <nlohmann/json.hpp>

#include "platform/UserDefaults.h"

namespace pulsegram {

RichPushCache& RichPushCache::shared() {
  static auto* cache = new RichPushCache;
  return *cache;
}

namespace {

/// The ids a stored value holds: a JSON array of texts, kept as text; anything else holds none.
std::set<std::string> idsIn(const std::optional<std::string>& stored) {
  std::set<std::string> found;
  if (!stored) return found;
  auto ids = nlohmann::json::parse(*stored, nullptr, false);
  if (!ids.is_array()) return found;
  for (const auto& id : ids) {
    if (id.is_string()) found.insert(id.get<std::string>());
  }
  return found;
}

}  // namespace

RichPushCache::RichPushCache()
    : showInAppPopUpNotificaionIds_(idsIn(platform::UserDefaults::standard().string(userDefaultsKey))) {}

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
  // Added to what the file holds when the defaults write it, so that ids another process of the
  // application added meanwhile stay.
  platform::UserDefaults::standard().update(
      userDefaultsKey, [notificationId](const std::optional<platform::DefaultsValue>& current) {
        auto ids = idsIn(current ? current->string() : std::nullopt);
        ids.insert(notificationId);
        // The ids came from parsed JSON or repaired texts; replacing is only a last guard.
        return std::optional(platform::DefaultsValue(
            nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
      });
}

void RichPushCache::clear() {
  std::lock_guard lock(mutex_);
  showInAppPopUpNotificaionIds_.clear();
  platform::UserDefaults::standard().removeObject(userDefaultsKey);
}

}  // namespace pulsegram
