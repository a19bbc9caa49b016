#pragma once

#include <mutex>
#include <set>
#include <string>

namespace pulsegram {

/// The notification ids of the pop-ups whose screen has appeared, kept in memory and in the user
/// defaults ("com.br.core.shown.notificationIds": a compact JSON array of the ids as text), so
/// that loads show each active pop-up once until none is left. Thread-safe.
class RichPushCache {
 public:
  static constexpr const char* userDefaultsKey = "com.br.core.shown.notificationIds";

  /// The process's cache, read from the user defaults on first use (a value that is not a JSON
  /// array in text gives an empty set; elements that are not text are skipped).
  static RichPushCache& shared();

  bool isShownNotificaitonId(const std::string& notificationId) const;
  /// Adds the id and puts the whole set in the user defaults.
  void add(const std::string& notificationId);
  /// Forgets every id, in memory and in the user defaults.
  void clear();

  RichPushCache(const RichPushCache&) = delete;
  RichPushCache& operator=(const RichPushCache&) = delete;

 private:
  RichPushCache();

  mutable std::mutex mutex_;  // guards showInAppPopUpNotificaionIds_
  std::set<std::string> showInAppPopUpNotificaionIds_;
};

}  // namespace pulsegram
