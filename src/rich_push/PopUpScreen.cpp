/*
 * Builds and runs the in-app pop-up screen, and finds the screen to present it over. controller
 * wires the scene's three callbacks to close and the two actions through weak pointers.
 * viewWillAppear sizes and titles the buttons by the model's actions, starts the image download,
 * acknowledges the pop-up through the request queue and records it in the shown cache. An action
 * dismisses first and then reports the campaign, action name and value to the handler.
 */
#include "rich_push/PopUpScreen.h"

#include "dispatch/RequestQueue.h"
#include "platform/DispatchQueue.h"
#include "platform/Screens.h"
#include "requests/AcknowledgePushNotificationTask.h"
#include "rich_push/ImageLoader.h"
#include "rich_push/RichPushCache.h"
#include "support/Logging.h"

namespace pulsegram {

// The scene is checked before the screen exists, so a missing scene or view gives nullptr; the
// constructor is private, so make_shared cannot reach it and new is used.
std::shared_ptr<PopUpScreen> PopUpScreen::controller(InAppPopUpModel model, InAppPopUpActionHandler handler) {
  auto scene = platform::sceneFactory()->makePopUpScene(platform::kPopUpStoryboard, platform::kPopUpScene);
  if (!scene || !scene->view()) return nullptr;
  std::shared_ptr<PopUpScreen> controller(
      new PopUpScreen(std::move(model), std::move(handler), std::move(scene)));
  // The buttons hold the screen weakly: the scene belongs to it.
  std::weak_ptr<PopUpScreen> weak = controller;
  // A callback that fires after the screen is gone finds the weak pointer expired and does
  // nothing.
  controller->scene_->connect({
      [weak] {
        if (auto self = weak.lock()) self->closePopUp();
      },
      [weak] {
        if (auto self = weak.lock()) self->onPopUpAction1();
      },
      [weak] {
        if (auto self = weak.lock()) self->onPopUpAction2();
      },
  });
  return controller;
}

PopUpScreen::PopUpScreen(InAppPopUpModel model, InAppPopUpActionHandler handler,
                         std::unique_ptr<host::PopUpScene> scene)
    : model_(std::move(model)), inAppPopUpActionHandler_(std::move(handler)), scene_(std::move(scene)) {}

void PopUpScreen::presented(const std::shared_ptr<host::ViewController>& by) {
  std::lock_guard lock(mutex_);
  presenter_ = by;
}

void PopUpScreen::viewWillAppear(bool) {
  updateLayout();
  // A failed enqueue is only logged; the pop-up still shows and is still added to the shown cache
  // below.
  if (!RequestQueue::shared().enqueue(AcknowledgePushNotificationTask(model_.notificationId), true)) {
    RemoteLogger::information.log("Could not acknowledge in app notification.");
  }
  RichPushCache::shared().add(model_.notificationId);
}

void PopUpScreen::updateLayout() {
  const auto count = model_.actions.size();
  // With no actions both buttons collapse to height 0 and hide, with one only the second does, and
  // three or more still show two.
  scene_->popUpAction1HeightConstraint().setConstant(count >= 1 ? actionButtonHeight : 0);
  scene_->popUpAction2HeightConstraint().setConstant(count >= 2 ? actionButtonHeight : 0);
  scene_->popUpAction1().setHidden(count < 1);
  scene_->popUpAction2().setHidden(count < 2);
  for (auto* button : {&scene_->popUpAction1(), &scene_->popUpAction2()})
    button->setBorder(1, host::Color::lightGray());
  loadImage();
  const auto* action1 = actionFor(0);
  const auto* action2 = actionFor(1);
  // Titles come from the actions whose index field is 0 or 1, not from list position: actions
  // indexed 1 and 2 show both buttons, the first titled "Empty1" and the second with index 1's
  // name.
  scene_->popUpAction1().setTitle(action1 ? action1->name : "Empty1");
  scene_->popUpAction2().setTitle(action2 ? action2->name : "Empty2");
  scene_->popUpView().updateConstraintsIfNeeded();
}

void PopUpScreen::loadImage() {
  std::weak_ptr<PopUpScreen> weak = weak_from_this();
  // The callback holds the screen weakly, so a pop-up closed before the download ends is not kept
  // alive and its image is dropped.
  ImageLoader::load(model_.imageURL, [weak](std::vector<std::uint8_t> image) {
    if (auto self = weak.lock()) self->scene_->popUpImageView().setImage(image);
  });
}

// Returns the first match, so with duplicate indices the later actions are never used.
const InAppPopUpModelAction* PopUpScreen::actionFor(std::int64_t index) const {
  for (const auto& action : model_.actions) {
    if (action.index == index) return &action;
  }
  return nullptr;
}

// The presenter is copied out under the lock and dismiss is called outside it, so host code
// running during dismissal can call presented without blocking on the same mutex.
void PopUpScreen::dismiss() {
  std::shared_ptr<host::ViewController> presenter;
  {
    std::lock_guard lock(mutex_);
    presenter = presenter_.lock();
  }
  // Without an earlier presented call, or once the presenter is gone, nothing is dismissed.
  if (presenter) presenter->dismiss(*this, true);
}

void PopUpScreen::closePopUp() { dismiss(); }

void PopUpScreen::onPopUpAction1() { onAction(0); }

void PopUpScreen::onPopUpAction2() { onAction(1); }

void PopUpScreen::onAction(std::int64_t index) {
  // Keeps the screen alive through its own dismissal.
  const auto self = shared_from_this();
  dismiss();
  if (!inAppPopUpActionHandler_) return;
  const auto* action = actionFor(index);
  // A button without a matching action reports the campaign id with an empty name and value.
  inAppPopUpActionHandler_(model_.campaignId, action ? action->name : std::string(),
                           action ? action->value : std::string());
}

// Follows presented screens downward until one presents nothing: a navigation screen then gives
// its visible screen, a tab bar its selected one, anything else itself. A tab bar presenting a
// navigation screen gives the navigation screen's visible screen; a null root, or 64 steps without
// an answer, gives nullptr.
std::shared_ptr<host::ViewController> VisibleScreen::find(std::shared_ptr<host::ViewController> root) {
  // A chain of presented screens longer than any real one means the host's screens point in a
  // circle: there is no visible screen to find.
  constexpr int kLongestChain = 64;
  auto current = std::move(root);
  for (int step = 0; current && step < kLongestChain; ++step) {
    if (auto presented = current->presentedViewController()) {
      current = std::move(presented);
      continue;
    }
    if (const auto* navigation = dynamic_cast<const host::NavigationController*>(current.get())) {
      return navigation->visibleViewController();
    }
    if (const auto* tabBar = dynamic_cast<const host::TabBarController*>(current.get())) {
      return tabBar->selectedViewController();
    }
    return current;
  }
  return nullptr;
}

}  // namespace pulsegram
