#pragma once

#include <chrono>
#include <memory>
#include <optional>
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

/// Makes the library's scenes, named by storyboard and scene identifier.
class PULSEGRAM_EXPORT SceneFactory {
 public:
  virtual ~SceneFactory() = default;
  /// A new message scene, or nullptr when the host has no scene by that name.
  virtual std::unique_ptr<MessageScene> makeMessageScene(const std::string& storyboard,
                                                         const std::string& identifier) = 0;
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

/// Replace the library's headless scenes and banner presenter (nullptr restores the default).
/// Thread-safe; takes effect with the next screen shown.
PULSEGRAM_EXPORT void setSceneFactory(std::shared_ptr<SceneFactory> factory);
PULSEGRAM_EXPORT void setBannerPresenter(std::shared_ptr<BannerPresenter> presenter);

}  // namespace pulsegram::host
