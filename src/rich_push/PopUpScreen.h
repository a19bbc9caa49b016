#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <pulsegram/RichPush.h>
#include <pulsegram/Screens.h>

#include "requests/FetchActiveInAppPopUp.h"

namespace pulsegram {

using InAppPopUpActionHandler = PopUpActionHandler;

/// The in-app pop-up screen: the "Rich Push"/"InAppPopViewController" scene showing a model's
/// image and up to two action buttons. Each time it is about to appear it lays itself out,
/// acknowledges the pop-up to the server and marks it shown. Runs on the thread that shows
/// screens (the main queue).
class PopUpScreen final : public host::PresentedScreen, public std::enable_shared_from_this<PopUpScreen> {
 public:
  static constexpr double actionButtonHeight = 35;

  /// A new pop-up screen, or nullptr when the scene factory has no pop-up scene.
  static std::shared_ptr<PopUpScreen> controller(InAppPopUpModel model,
                                                 InAppPopUpActionHandler inAppPopUpActionHandler);

  /// Remembers the screen that presents it, to which `dismiss` goes.
  void presented(const std::shared_ptr<host::ViewController>& by);

  std::shared_ptr<host::View> view() override { return scene_->view(); }
  void viewWillAppear(bool animated) override;

  void closePopUp();
  void onPopUpAction1();
  void onPopUpAction2();

  const InAppPopUpModel& model() const { return model_; }

 private:
  PopUpScreen(InAppPopUpModel model, InAppPopUpActionHandler handler,
              std::unique_ptr<host::PopUpScene> scene);
  void updateLayout();
  void loadImage();
  void dismiss();
  // The first action for button `index` (0 or 1), if any.
  const InAppPopUpModelAction* actionFor(std::int64_t index) const;
  void onAction(std::int64_t index);

  const InAppPopUpModel model_;
  const InAppPopUpActionHandler inAppPopUpActionHandler_;
  const std::unique_ptr<host::PopUpScene> scene_;
  std::mutex mutex_;  // guards presenter_
  std::weak_ptr<host::ViewController> presenter_;
};

/// The screen a pop-up goes over: what `root` presents (followed down), else the visible
/// screen of a navigation screen or the selected one of a tab-bar screen, else `root` itself.
struct VisibleScreen {
  static std::shared_ptr<host::ViewController> find(std::shared_ptr<host::ViewController> root);
};

}  // namespace pulsegram
