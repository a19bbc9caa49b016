/*
 * Stands in for a host's UI without drawing anything: a scene factory, a banner presenter and a
 * key window whose outlets record what the library sets into lock-guarded view state. Scenes from
 * the factory write titles, heights, image sizes and text into shared HeadlessView and
 * HeadlessPopUpView objects. The root controller keeps presented screens as a stack and prints
 * each pop-up's state on presentation, and the banner presenter prints each banner and keeps the
 * newest ones. The presenter, window and factory are process-wide objects that tests read back
 * through headlessPresentedScreens and shownBanners.
 */
#include "platform/HeadlessScreens.h"
#include "platform/Screens.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

#include "platform/Print.h"

namespace pulsegram::platform {
namespace {

// Once a 65th banner is shown, the oldest kept one is dropped.
constexpr std::size_t kKeptBanners = 64;

// Default outlets that keep their values, so that the headless scenes behave as laid out.
class HeadlessLabel final : public host::Label {
 public:
  // Forwards text into the shared view, where the banner presenter reads it back through text().
  explicit HeadlessLabel(std::shared_ptr<HeadlessView> view) : view_(std::move(view)) {}
  void setText(const std::string& text) override { view_->setText(text); }

 private:
  std::shared_ptr<HeadlessView> view_;
};

// Keeps the constant in a plain unlocked field: whatever setConstant stores, constant returns.
class HeadlessConstraint final : public host::LayoutConstraint {
 public:
  explicit HeadlessConstraint(double constant) : constant_(constant) {}
  double constant() const override { return constant_; }
  void setConstant(double constant) override { constant_ = constant; }

 private:
  double constant_;
};

// The headless message scenes' top spacing as laid out.
constexpr double kLaidOutTopSpacing = 20;

// Serves both the detail and the info message scene; both top constraints start at the laid-out
// 20.
class HeadlessMessageScene final : public host::MessageScene {
 public:
  std::shared_ptr<host::View> view() override { return view_; }
  host::Label* messageView() override { return &label_; }
  host::LayoutConstraint* messageTopConstraint() override { return &messageTop_; }
  host::LayoutConstraint* infoTopConstraint() override { return &infoTop_; }

 private:
  // view_ must stay declared before label_: members initialise in declaration order, so moving it
  // down would hand the label a null view.
  std::shared_ptr<HeadlessView> view_ = std::make_shared<HeadlessView>();
  HeadlessLabel label_{view_};
  HeadlessConstraint messageTop_{kLaidOutTopSpacing};
  HeadlessConstraint infoTop_{kLaidOutTopSpacing};
};

// The pop-up's outlets write into its root view's state.
class HeadlessPopUpScene final : public host::PopUpScene {
 public:
  // The root view is the HeadlessPopUpView itself, which is what lets the root controller
  // recognise and print it.
  std::shared_ptr<host::View> view() override { return view_; }
  host::View& popUpView() override { return container_; }
  host::ImageView& popUpImageView() override { return image_; }
  host::Button& popUpAction1() override { return action1_; }
  host::Button& popUpAction2() override { return action2_; }
  host::LayoutConstraint& popUpAction1HeightConstraint() override { return height1_; }
  host::LayoutConstraint& popUpAction2HeightConstraint() override { return height2_; }
  void connect(host::PopUpActions actions) override { view_->connect(std::move(actions)); }

 private:
  using ButtonOf = HeadlessPopUpView::ButtonState HeadlessPopUpView::State::*;

  // Each outlet below holds the same shared pop-up view and changes its state only through
  // change(), under the view's lock.
  class Container final : public host::View {
   public:
    explicit Container(std::shared_ptr<HeadlessPopUpView> view) : view_(std::move(view)) {}
    void updateConstraintsIfNeeded() override {
      // Only counts the calls in constraintUpdates; nothing is laid out.
      view_->change([](auto& state) { ++state.constraintUpdates; });
    }

   private:
    std::shared_ptr<HeadlessPopUpView> view_;
  };

  class Image final : public host::ImageView {
   public:
    explicit Image(std::shared_ptr<HeadlessPopUpView> view) : view_(std::move(view)) {}
    void setImage(std::span<const std::uint8_t> encoded) override {
      // Records just the byte count; an empty span leaves 0, which describe prints as "no image
      // yet".
      view_->change([size = encoded.size()](auto& state) { state.imageBytes = size; });
    }

   private:
    std::shared_ptr<HeadlessPopUpView> view_;
  };

  // The pointer to member picks action1 or action2 inside State, so one class serves both buttons.
  class ButtonOutlet final : public host::Button {
   public:
    ButtonOutlet(std::shared_ptr<HeadlessPopUpView> view, ButtonOf button)
        : view_(std::move(view)), button_(button) {}
    void setTitle(const std::string& title) override {
      // Capturing by reference works because change runs the lambda before returning.
      view_->change([&](auto& state) { (state.*button_).title = title; });
    }
    void setHidden(bool hidden) override {
      view_->change([&](auto& state) { (state.*button_).hidden = hidden; });
    }
    void setBorder(double width, const host::Color& color) override {
      view_->change([&](auto& state) {
        (state.*button_).borderWidth = width;
        (state.*button_).borderColor = color;
      });
    }

   private:
    std::shared_ptr<HeadlessPopUpView> view_;
    ButtonOf button_;
  };

  // Reads and writes the button's height in the shared state, so describe shows what was set;
  // constant() copies the whole state to read one field.
  class Height final : public host::LayoutConstraint {
   public:
    Height(std::shared_ptr<HeadlessPopUpView> view, ButtonOf button)
        : view_(std::move(view)), button_(button) {}
    double constant() const override { return (view_->state().*button_).height; }
    void setConstant(double constant) override {
      view_->change([&](auto& state) { (state.*button_).height = constant; });
    }

   private:
    std::shared_ptr<HeadlessPopUpView> view_;
    ButtonOf button_;
  };

  // view_ comes first so that every outlet below is built with the pointer already set.
  std::shared_ptr<HeadlessPopUpView> view_ = std::make_shared<HeadlessPopUpView>();
  Container container_{view_};
  Image image_{view_};
  ButtonOutlet action1_{view_, &HeadlessPopUpView::State::action1};
  ButtonOutlet action2_{view_, &HeadlessPopUpView::State::action2};
  Height height1_{view_, &HeadlessPopUpView::State::action1};
  Height height2_{view_, &HeadlessPopUpView::State::action2};
};

class HeadlessSceneFactory final : public host::SceneFactory {
 public:
  std::unique_ptr<host::PopUpScene> makePopUpScene(const std::string& storyboard,
                                                   const std::string& identifier) override {
    // Any other storyboard or identifier yields nullptr; each match returns a fresh scene.
    if (storyboard != kPopUpStoryboard || identifier != kPopUpScene) return nullptr;
    return std::make_unique<HeadlessPopUpScene>();
  }

  std::unique_ptr<host::MessageScene> makeMessageScene(const std::string& storyboard,
                                                       const std::string& identifier) override {
    if (storyboard != kMessageStoryboard ||
        (identifier != kDetailMessageScene && identifier != kInfoMessageScene)) {
      return nullptr;
    }
    return std::make_unique<HeadlessMessageScene>();
  }
};

class HeadlessBannerPresenter final : public host::BannerPresenter {
 public:
  // Text is filled only when the view is a HeadlessView, else it stays empty; the line is printed
  // before the lock is taken.
  void show(const host::BannerConfiguration& configuration, std::shared_ptr<host::View> view) override {
    ShownBanner banner{configuration, {}};
    if (const auto* headless = dynamic_cast<const HeadlessView*>(view.get())) banner.text = headless->text();
    print(describe(banner));
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(banner));
    if (shown_.size() > kKeptBanners) shown_.pop_front();
  }

  // A copy, oldest first.
  std::vector<ShownBanner> shown() const {
    std::lock_guard lock(mutex_);
    return {shown_.begin(), shown_.end()};
  }

 private:
  mutable std::mutex mutex_;  // guards shown_
  std::deque<ShownBanner> shown_;
};

// The headless root screen: presents the library's screens as a stack, as a modal presentation
// over a presented screen would, and prints each pop-up once it has appeared.
class HeadlessRootViewController final : public host::ViewController {
 public:
  // Always nullptr: presentations are stacked in presented_ rather than chained through presented
  // controllers.
  std::shared_ptr<host::ViewController> presentedViewController() const override { return nullptr; }

  // viewWillAppear runs before the screen joins the stack and outside the lock, so the screen may
  // call back into this controller.
  void present(std::shared_ptr<host::PresentedScreen> screen, bool animated) override {
    if (!screen) return;
    // About to appear, then on screen.
    screen->viewWillAppear(animated);
    {
      std::lock_guard lock(mutex_);
      presented_.push_back(screen);
    }
    // The print reflects the pop-up's state at this moment; an image set later shows as "no image
    // yet".
    if (const auto* popUp = dynamic_cast<const HeadlessPopUpView*>(screen->view().get()))
      print(popUp->describe());
  }

  // Screens are matched by address and an unknown one is ignored. Only removing the top uncovers
  // another: from [A, B], dismissing B calls A's viewWillAppear, while dismissing A leaves [B]
  // with no call.
  void dismiss(const host::PresentedScreen& screen, bool animated) override {
    std::shared_ptr<host::PresentedScreen> uncovered;
    {
      std::lock_guard lock(mutex_);
      const auto found = std::find_if(presented_.begin(), presented_.end(),
                                      [&](const auto& each) { return each.get() == &screen; });
      if (found == presented_.end()) return;
      const bool wasTop = found + 1 == presented_.end();
      presented_.erase(found);
      if (wasTop && !presented_.empty()) uncovered = presented_.back();
    }
    // The screen underneath appears again.
    if (uncovered) uncovered->viewWillAppear(animated);
  }

  // A copy, so callers can iterate while screens are presented or dismissed.
  std::vector<std::shared_ptr<host::PresentedScreen>> presented() const {
    std::lock_guard lock(mutex_);
    return presented_;
  }

 private:
  mutable std::mutex mutex_;  // guards presented_
  std::vector<std::shared_ptr<host::PresentedScreen>> presented_;
};

class HeadlessWindow final : public host::Window {
 public:
  std::shared_ptr<host::ViewController> rootViewController() const override { return root_; }
  HeadlessRootViewController& root() const { return *root_; }

 private:
  std::shared_ptr<HeadlessRootViewController> root_ = std::make_shared<HeadlessRootViewController>();
};

// Allocated once and never freed, so it stays usable during static destruction.
HeadlessBannerPresenter& headlessPresenter() {
  static auto* presenter = new HeadlessBannerPresenter;
  return *presenter;
}

const std::shared_ptr<HeadlessWindow>& headlessWindow() {
  // Every caller gets the same window and so the same root controller and stack.
  static auto* window = new std::shared_ptr<HeadlessWindow>(std::make_shared<HeadlessWindow>());
  return *window;
}

}  // namespace

std::string HeadlessView::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void HeadlessView::setText(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

std::vector<std::shared_ptr<host::PresentedScreen>> headlessPresentedScreens() {
  return headlessWindow()->root().presented();
}

HeadlessPopUpView::State HeadlessPopUpView::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The callback runs while the lock is held, so it must not call any locking method of this view,
// or the thread deadlocks on its own mutex.
void HeadlessPopUpView::change(const std::function<void(State&)>& change) {
  std::lock_guard lock(mutex_);
  change(state_);
}

void HeadlessPopUpView::connect(host::PopUpActions actions) {
  std::lock_guard lock(mutex_);
  actions_ = std::move(actions);
}

// The action is copied under the lock and called outside it, so it may change or dismiss the
// pop-up. Returns false when the button is hidden or has no action connected; close has no hidden
// check.
bool HeadlessPopUpView::press(host::PopUpButton button) const {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    // A hidden button can't be pressed.
    switch (button) {
      case host::PopUpButton::close: action = actions_.closePopUp; break;
      case host::PopUpButton::action1:
        if (!state_.action1.hidden) action = actions_.onPopUpAction1;
        break;
      case host::PopUpButton::action2:
        if (!state_.action2.hidden) action = actions_.onPopUpAction2;
        break;
    }
  }
  if (!action) return false;
  action();
  return true;
}

// For a 1200-byte image, action1 "OK" at 44 and a hidden action2 "Later": Pop-up: image 1200
// bytes; buttons "OK" (44 pt), "Later" hidden; close. Heights are cut to whole points.
std::string HeadlessPopUpView::describe() const {
  const auto shown = state();
  std::string line = "Pop-up: ";
  line += shown.imageBytes > 0 ? "image " + std::to_string(shown.imageBytes) + " bytes"
                               : std::string("no image yet");
  line += "; buttons ";
  bool first = true;
  for (const auto* button : {&shown.action1, &shown.action2}) {
    if (!first) line += ", ";
    first = false;
    line += "\"" + button->title + "\"";
    line += button->hidden ? " hidden" : " (" + std::to_string(static_cast<int>(button->height)) + " pt)";
  }
  return line + "; close";
}

std::vector<ShownBanner> shownBanners() { return headlessPresenter().shown(); }

// Builds one printable line, for example Banner (2.5 s, own window at alert level): Hi, or Banner
// (default duration, default placement): with empty text.
std::string describe(const ShownBanner& banner) {
  using Context = host::BannerConfiguration::PresentationContext;
  const auto& configuration = banner.configuration;
  std::string line = "Banner (";
  if (configuration.duration) {
    // The count is split as milliseconds: 3000 gives "3 s" and 2500 gives "2.5 s".
    const auto milliseconds = configuration.duration->count();
    line += std::to_string(milliseconds / 1000);
    if (milliseconds % 1000 != 0) {
      // Adding 1000 pads to three digits before trailing zeros go: 50 gives "1050", then "050",
      // then "05", so 1050 ms prints "1.05 s".
      auto fraction = std::to_string(1000 + milliseconds % 1000).substr(1);  // three digits
      while (fraction.back() == '0') fraction.pop_back();
      line += "." + fraction;
    }
    line += " s, ";
  } else {
    line += "default duration, ";
  }
  // The window level matters only for the window context; any other context prints as default
  // placement.
  if (configuration.presentationContext == Context::window) {
    switch (configuration.windowLevel) {
      case host::WindowLevel::normal: line += "own window at normal level"; break;
      case host::WindowLevel::statusBar: line += "own window at status-bar level"; break;
      case host::WindowLevel::alert: line += "own window at alert level"; break;
    }
  } else {
    line += "default placement";
  }
  return line + "): " + banner.text;
}

host::SceneFactory& headlessSceneFactory() {
  static auto* factory = new HeadlessSceneFactory;
  return *factory;
}

host::BannerPresenter& headlessBannerPresenter() { return headlessPresenter(); }

// Always the same window, so headlessPresentedScreens sees what was presented through it.
std::shared_ptr<host::Window> headlessKeyWindow() { return headlessWindow(); }

}  // namespace pulsegram::platform
