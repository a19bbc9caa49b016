/*
 * Holds the rich-push settings and the paths that end in presenting a pop-up on the main queue. A
 * fetch of the active pop-ups shows the first one not yet shown; it starts from handle with a
 * parent, from the app becoming active while handling from the visible screen, or from
 * fetchIfHostShowsPopUps. A trigger notification carrying a RichPushCampaign action with a pop-up
 * presents it directly. The flags are atomics, the parent and handler share one mutex, and a
 * version counter lets only the newest fetch count.
 */
#include <pulsegram/Pulsegram.h>
#include <pulsegram/RichPush.h>

#include <atomic>
#include <mutex>

#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Print.h"
#include "platform/ReplaceableShared.h"
#include "platform/Screens.h"
#include "rich_push/PopUpScreen.h"
#include "rich_push/RichPushCache.h"
#include "rich_push/RichPushInternal.h"
#include "support/HostCalls.h"
#include "support/Logging.h"
#include "support/UserConsent.h"
#include "triggers/TriggerEventManager.h"

namespace pulsegram {

// The fetch callback captures a reference to this state, which stays valid because
// sharedInternal's instance is never deleted.
struct RichPush::State {
  std::atomic<bool> enabled{true};
  std::atomic<bool> handleFromVisibleViewController{false};
  // Raised by each fetch; an answer whose version is no longer the latest is dropped.
  std::atomic<std::uint64_t> dataLoadingVersion{0};

  std::mutex mutex;  // guards the two fields below
  std::weak_ptr<host::ViewController> inAppPopUpParentViewController;
  PopUpActionHandler inAppPopUpActionHandler;
};

namespace {

platform::ReplaceableShared<RichPushProtocol>& sharedSlot() {
  static auto* slot = new platform::ReplaceableShared<RichPushProtocol>;
  return *slot;
}

}  // namespace

RichPush::RichPush() : state_(std::make_unique<State>()) {}
RichPush::~RichPush() = default;

std::shared_ptr<RichPushProtocol> RichPush::shared() {
  return sharedSlot().currentOr(RichPushInternal::sharedInternal());
}

void RichPush::setShared(std::shared_ptr<RichPushProtocol> replacement) {
  sharedSlot().set(std::move(replacement));
}

bool RichPush::enabled() const { return state_->enabled.load(); }

void RichPush::setEnabled(bool enabled) { state_->enabled.store(enabled); }

bool RichPush::handleFromVisibleViewController() const {
  return state_->handleFromVisibleViewController.load();
}

// fromAny false also clears the handler, so pop-ups presented afterwards have no handler and their
// actions only dismiss; the parent is kept and nothing is fetched.
void RichPush::handle(bool fromAny, PopUpActionHandler actionHandler) {
  std::lock_guard lock(state_->mutex);
  state_->handleFromVisibleViewController.store(fromAny);
  state_->inAppPopUpActionHandler = fromAny ? std::move(actionHandler) : PopUpActionHandler();
}

// Leaves handleFromVisibleViewController as it is; while that is true, presentation ignores this
// parent and uses the visible screen.
void RichPush::handle(std::shared_ptr<host::ViewController> from, PopUpActionHandler actionHandler) {
  {
    std::lock_guard lock(state_->mutex);
    state_->inAppPopUpActionHandler = std::move(actionHandler);
    state_->inAppPopUpParentViewController = from;
  }
  RichPushInternal::fetchCurrentActiveInAppPopUpMessages();
}

RichPush& RichPushInternal::sharedInternal() {
  static auto* instance = new RichPush;
  return *instance;
}

void RichPushInternal::configure() {
  static std::once_flag observers;
  // call_once registers the two observers only once, however often configure runs.
  std::call_once(observers, [] {
    auto& center = platform::NotificationCenter::defaultCenter();
    center.addObserver(platform::Application::didBecomeActiveNotification, nullptr, nullptr,
                       [](const platform::Notification&) {
                         // Checked when the notification arrives, so a later handle(false, …)
                         // stops these fetches.
                         if (sharedInternal().handleFromVisibleViewController())
                           fetchCurrentActiveInAppPopUpMessages();
                       });
    // Only the actions the trigger manager posts as the entry object the host sees.
    center.addObserver(
        TriggerEventManager::triggerEventNotificationName, Pulsegram::shared().get(), nullptr,
        [](const platform::Notification& notification) { handleTriggerAction(notification.userInfo); });
  });
}

void RichPushInternal::fetchIfHostShowsPopUps() {
  auto& state = *sharedInternal().state_;
  bool wanted;
  {
    std::lock_guard lock(state.mutex);
    // Both conditions are read under the mutex because the parent pointer is guarded by it.
    wanted = state.handleFromVisibleViewController.load() || !state.inAppPopUpParentViewController.expired();
  }
  if (wanted) fetchCurrentActiveInAppPopUpMessages();
}

void RichPushInternal::fetchCurrentActiveInAppPopUpMessages() {
  // Returns before raising the version, so a fetch already in flight stays the latest.
  if (!UserConsent::shared().allowsSending()) return;  // fetched when consent is granted
  auto& state = *sharedInternal().state_;
  // Each fetch gets its own number: two fetches started together get 1 and 2, and when the first
  // answer arrives the counter reads 2, so that answer is dropped.
  const auto version = ++state.dataLoadingVersion;
  FetchActiveInAppPopUp::call().continueWith([version, &state](const ActiveInAppPopUpsTask& loaded) {
    auto response = loaded.result().value_or(nullptr);
    if (!response) RemoteLogger::serverError.log("Error while loading InApp Pop Data.");
    // A failed load that is still the latest goes on: with no response, the main-queue block skips
    // the loop and clears the shown cache.
    if (state.dataLoadingVersion.load() != version) {
      platform::print("Pre Loaded:");
      return;
    }
    platform::DispatchQueue::main()->async([response] {
      if (response) {
        for (const auto& popUp : response->inAppPopUps) {
          // At most one pop-up per load, the first in the answer's order; the return skips the
          // clear below.
          if (!RichPushCache::shared().isShownNotificaitonId(popUp.notificationId)) {
            presentPopUpViewController(popUp);
            return;
          }
        }
      }
      // Nothing new: every active pop-up may show again, one per load.
      RichPushCache::shared().clear();
    });
  });
}

// Needs actionType, richPushCampaignId and inAppPopUp as strings, the campaign id only for its
// presence; inAppPopUp is JSON text parsed without exceptions, so malformed text gives a discarded
// value instead of a throw.
void RichPushInternal::handleTriggerAction(const nlohmann::json& userInfo) {
  if (!userInfo.is_object()) return;
  const auto text = [&](const char* key) -> const std::string* {
    const auto found = userInfo.find(key);
    return found != userInfo.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
  };
  const auto* actionType = text("actionType");
  const auto* popUpText = text("inAppPopUp");
  if (!actionType || !text("richPushCampaignId") || !popUpText) return;
  auto popUp = InAppPopUpModel::from(nlohmann::json::parse(*popUpText, nullptr, false));
  // Only RichPushCampaign actions present a pop-up; a Survey action carrying a pop-up is ignored.
  if (!popUp || *actionType != "RichPushCampaign") return;
  platform::DispatchQueue::main()->async([model = std::move(*popUp)] { presentPopUpViewController(model); });
}

// Handler and parent are copied under the lock; building and presenting run outside it, inside
// callHost.
void RichPushInternal::presentPopUpViewController(const InAppPopUpModel& model) {
  auto& state = *sharedInternal().state_;
  PopUpActionHandler handler;
  std::shared_ptr<host::ViewController> parent;
  {
    std::lock_guard lock(state.mutex);
    handler = state.inAppPopUpActionHandler;
    parent = state.inAppPopUpParentViewController.lock();
  }
  (void)callHost("Presenting an in-app pop-up", [&] {
    auto controller = PopUpScreen::controller(model, handler);
    if (!controller) {
      RemoteLogger::appError.log("There is no pop-up scene to show an in-app pop-up in.");
      return;
    }
    // enabled is read at presentation time, so turning it off stops pop-ups that were already
    // fetched or queued.
    if (!state.enabled.load()) return;
    // A remembered parent is used only while handling from the visible screen is off and the
    // parent is alive; otherwise the screen found under the key window's root is used.
    auto presenter = !state.handleFromVisibleViewController.load() && parent ? parent : nullptr;
    if (!presenter) {
      auto window = platform::keyWindow();
      presenter = VisibleScreen::find(window ? window->rootViewController() : nullptr);
    }
    if (!presenter) return;
    // presented comes before present, so dismiss knows its presenter by the time the screen can
    // appear.
    controller->presented(presenter);
    presenter->present(controller, true);
  });
}

}  // namespace pulsegram
