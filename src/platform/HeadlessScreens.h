#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pulsegram/Screens.h>

// The screens a host without a toolkit gets: scenes that keep what their outlets are given, a
// banner presenter that prints and records, and a key window whose root presents the library's
// screens as a stack. Tests and the demo read them back.
namespace pulsegram::platform {

/// The headless scenes' root view: it keeps what its outlets were given.
class HeadlessView final : public host::View {
 public:
  std::string text() const;
  void setText(std::string text);

 private:
  mutable std::mutex mutex_;  // guards text_
  std::string text_;
};

/// The headless pop-up scene's root view: what its outlets were given, and its buttons.
class HeadlessPopUpView final : public host::View {
 public:
  struct ButtonState {
    std::string title;
    bool hidden = false;
    double borderWidth = 0;
    host::Color borderColor;
    double height = 0;  // the height constraint's constant
  };
  struct State {
    ButtonState action1;
    ButtonState action2;
    std::size_t imageBytes = 0;  // 0: no image
    int constraintUpdates = 0;
  };

  State state() const;
  void change(const std::function<void(State&)>& change);
  void connect(host::PopUpActions actions);
  /// Runs the button's action (false when it has none or is hidden).
  bool press(host::PopUpButton button) const;
  /// One line such as `Pop-up: image 1280 bytes; buttons "Go yearly" (35 pt), "Empty2" hidden`.
  std::string describe() const;

 private:
  mutable std::mutex mutex_;  // guards state_ and actions_
  State state_;
  host::PopUpActions actions_;
};

/// What the headless key window's root screen presents, bottom to top. Thread-safe.
std::vector<std::shared_ptr<host::PresentedScreen>> headlessPresentedScreens();

/// A banner the headless presenter showed: how, and the text of its view ("" for a view of the
/// host's own, which it can't read).
struct ShownBanner {
  host::BannerConfiguration configuration;
  std::string text;
};

/// The banners the headless presenter showed, oldest first (the last 64). Thread-safe.
std::vector<ShownBanner> shownBanners();

/// One line describing a shown banner, as the headless presenter prints it, such as
/// "Banner (5 s, own window at status-bar level): Your order has shipped".
std::string describe(const ShownBanner& banner);

/// The headless defaults the adapters in force fall back to. Process-wide; never destroyed.
host::SceneFactory& headlessSceneFactory();
host::BannerPresenter& headlessBannerPresenter();
std::shared_ptr<host::Window> headlessKeyWindow();

}  // namespace pulsegram::platform
