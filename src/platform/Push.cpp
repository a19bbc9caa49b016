/*
 * Supplies the push platform. A host-installed replacement is held in a ReplaceableShared slot.
 * Without one, calls reach a never-deleted NoPushService, handed out through a non-owning
 * shared_ptr. The fallback ends requests at once: settings are default-constructed, and
 * authorization fails with an error.
 */
#include "platform/Push.h"

#include "platform/ReplaceableShared.h"

namespace pulsegram::platform {
namespace {

class NoPushService final : public host::PushPlatform {
 public:
  // No token will come: the library's registration time-out is what ends the attempt.
  void registerForRemoteNotifications() override {}

  // Reports default-constructed settings. A null completion is simply skipped.
  void getNotificationSettings(std::function<void(const host::NotificationSettings&)> completion) override {
    if (completion) completion(host::NotificationSettings{});
  }

  void requestAuthorization(
      const host::AuthorizationOptions&,
      std::function<void(bool, const std::optional<PlatformError>&)> completion) override {
    if (completion) {
      // Authorization is always refused here, with code 0 in the "Pulsegram.PushPlatform" domain.
      completion(false, PlatformError{"Pulsegram.PushPlatform", 0,
                                      "This machine has no push notification service."});
    }
  }
};

ReplaceableShared<host::PushPlatform>& platformSlot() {
  static auto* slot = new ReplaceableShared<host::PushPlatform>;
  return *slot;
}

}  // namespace

std::shared_ptr<host::PushPlatform> pushPlatform() {
  // Never deleted, because `currentOr` returns a shared_ptr that does not own it.
  static auto* none = new NoPushService;
  return platformSlot().currentOr(*none);
}

void setPushPlatform(std::shared_ptr<host::PushPlatform> platform) {
  platformSlot().set(std::move(platform));
}

}  // namespace pulsegram::platform
