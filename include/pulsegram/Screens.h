#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pulsegram/Export.h"

namespace pulsegram::host {

/// The screens the library shows go through these adapters, which a host implements for its UI
/// toolkit. The library's defaults are headless: they keep what would be shown and write it to
/// the print handler. The library calls the adapters on the thread the host called it from (for
/// incoming notifications, the host's main thread); implementations hand the work to their
/// toolkit's thread if they must.

/// A view of the host's toolkit: the root of one of the library's scenes.
class PULSEGRAM_EXPORT View {
 public:
  virtual ~View() = default;
  /// Lays out the view's content now.
  virtual void layoutIfNeeded() {}
  /// Applies changed constraints now.
  virtual void updateConstraintsIfNeeded() {}
};

/// An RGBA colour, each component from 0 to 1.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  static constexpr Color lightGray() { return {2.0 / 3, 2.0 / 3, 2.0 / 3, 1}; }
  bool operator==(const Color&) const = default;
};

/// A button of a scene.
class PULSEGRAM_EXPORT Button {
 public:
  virtual ~Button() = default;
  /// The title in the normal state.
  virtual void setTitle(const std::string& title) = 0;
  virtual void setHidden(bool hidden) = 0;
  virtual void setBorder(double width, const Color& color) = 0;
};

/// An image view of a scene.
class PULSEGRAM_EXPORT ImageView {
 public:
  virtual ~ImageView() = default;
  /// Shows the image in `encoded` (the bytes of a PNG, JPEG, ... file as downloaded). The view
  /// decodes it; what it can't decode leaves it empty.
  virtual void setImage(std::span<const std::uint8_t> encoded) = 0;
};

/// A text label of a scene.
class PULSEGRAM_EXPORT Label {
 public:
  virtual ~Label() = default;
  virtual void setText(const std::string& text) = 0;
};

/// A layout constraint of a scene whose constant the library sets (a spacing, a height).
class PULSEGRAM_EXPORT LayoutConstraint {
 public:
  virtual ~LayoutConstraint() = default;
  virtual double constant() const = 0;
  virtual void setConstant(double constant) = 0;
};

/// A scene of the "Vx Message" storyboard ("DetailMessageView" or "InfoMessageView"): a view
/// with a message label. The scene owns its outlets; they live as long as the scene.
class PULSEGRAM_EXPORT MessageScene {
 public:
  virtual ~MessageScene() = default;
  /// The scene's root view; never null. Banners show it, and may keep it after the scene ends.
  virtual std::shared_ptr<View> view() = 0;
  /// The label showing the message, or nullptr when the scene has none.
  virtual Label* messageView() = 0;
  /// The scene's two top spacings, each nullptr when the scene has none.
  virtual LayoutConstraint* messageTopConstraint() = 0;
  virtual LayoutConstraint* infoTopConstraint() = 0;
};

/// What the pop-up scene's three buttons do: the close button and the two action buttons.
struct PopUpActions {
  std::function<void()> closePopUp;
  std::function<void()> onPopUpAction1;
  std::function<void()> onPopUpAction2;
};

/// The pop-up scene of the "Rich Push" storyboard ("InAppPopViewController"): an image, two
/// action buttons with height constraints, and a close button. Every outlet is required.
class PULSEGRAM_EXPORT PopUpScene {
 public:
  virtual ~PopUpScene() = default;
  /// The scene's root view; never null.
  virtual std::shared_ptr<View> view() = 0;
  /// The pop-up's container inside the root view.
  virtual View& popUpView() = 0;
  virtual ImageView& popUpImageView() = 0;
  virtual Button& popUpAction1() = 0;
  virtual Button& popUpAction2() = 0;
  virtual LayoutConstraint& popUpAction1HeightConstraint() = 0;
  virtual LayoutConstraint& popUpAction2HeightConstraint() = 0;
  /// Wires the buttons: the scene calls these, on the UI thread, when a button is pressed.
  virtual void connect(PopUpActions actions) = 0;
};

/// Makes the library's scenes, named by storyboard and scene identifier.
class PULSEGRAM_EXPORT SceneFactory {
 public:
  virtual ~SceneFactory() = default;
  /// A new message scene, or nullptr when the host has no scene by that name.
  virtual std::unique_ptr<MessageScene> makeMessageScene(const std::string& storyboard,
                                                         const std::string& identifier) = 0;
  /// A new pop-up scene, or nullptr when the host has no scene by that name.
  virtual std::unique_ptr<PopUpScene> makePopUpScene(const std::string& storyboard,
                                                     const std::string& identifier) = 0;
};

/// A screen of the library's (the in-app pop-up) that a host screen presents.
class PULSEGRAM_EXPORT PresentedScreen {
 public:
  virtual ~PresentedScreen() = default;
  /// What to show; never null.
  virtual std::shared_ptr<View> view() = 0;
  /// To be called by the presenting screen each time the screen is about to appear (the first
  /// time and after anything shown over it goes away).
  virtual void viewWillAppear(bool animated) = 0;
};

/// A screen of the host's over which the library presents its pop-ups. Navigation and tab-bar
/// screens derive from the two classes below, so that the library finds the visible screen.
class PULSEGRAM_EXPORT ViewController {
 public:
  virtual ~ViewController() = default;
  /// The host screen this one presents modally, if any.
  virtual std::shared_ptr<ViewController> presentedViewController() const = 0;
  /// Shows `screen` modally over this screen and keeps it until it is dismissed.
  virtual void present(std::shared_ptr<PresentedScreen> screen, bool animated) = 0;
  /// Takes away `screen`, which this screen presents.
  virtual void dismiss(const PresentedScreen& screen, bool animated) = 0;
};

class PULSEGRAM_EXPORT NavigationController : public ViewController {
 public:
  /// The screen on top of the navigation stack (or what it presents).
  virtual std::shared_ptr<ViewController> visibleViewController() const = 0;
};

class PULSEGRAM_EXPORT TabBarController : public ViewController {
 public:
  virtual std::shared_ptr<ViewController> selectedViewController() const = 0;
};

/// The host's key window: where the visible screen is looked for.
class PULSEGRAM_EXPORT Window {
 public:
  virtual ~Window() = default;
  virtual std::shared_ptr<ViewController> rootViewController() const = 0;
};

/// The level of a window of its own, from ordinary windows up to alerts.
enum class WindowLevel { normal, statusBar, alert };

/// How a drop-down banner shows. Every setting left as it is means "the presenter's default".
struct BannerConfiguration {
  enum class PresentationContext { automatic, window };
  /// `window`: a window of its own, at `windowLevel`.
  PresentationContext presentationContext = PresentationContext::automatic;
  WindowLevel windowLevel = WindowLevel::normal;
  /// How long the banner stays; absent: the presenter's own choice.
  std::optional<std::chrono::milliseconds> duration;
};

/// Shows a view as a drop-down banner at the top of the screen, and hides it by itself.
class PULSEGRAM_EXPORT BannerPresenter {
 public:
  virtual ~BannerPresenter() = default;
  virtual void show(const BannerConfiguration& configuration, std::shared_ptr<View> view) = 0;
};

/// Replace the library's headless scenes, banner presenter and key window (nullptr restores the
/// default; a key-window provider may answer nullptr while there is none). Thread-safe; takes
/// effect with the next screen shown.
PULSEGRAM_EXPORT void setSceneFactory(std::shared_ptr<SceneFactory> factory);
PULSEGRAM_EXPORT void setBannerPresenter(std::shared_ptr<BannerPresenter> presenter);
PULSEGRAM_EXPORT void setKeyWindowProvider(std::function<std::shared_ptr<Window>()> provider);

/// The buttons of a pop-up.
enum class PopUpButton { close, action1, action2 };

/// For hosts without a UI toolkit (command-line tools, tests) that use the headless defaults:
/// presses `button` on the pop-up the headless key window shows last. Returns false when it
/// shows none, or the button is hidden. Call it on the thread that handles the library's screens (the main
/// queue's).
PULSEGRAM_EXPORT bool pressHeadlessPopUpButton(PopUpButton button);

}  // namespace pulsegram::host
