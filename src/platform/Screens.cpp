#include "platform/Screens.h"

#include <deque>
#include <mutex>
#include <string>

#include "interface/ReplaceableShared.h"
#include "platform/Print.h"

namespace pulsegram::platform {
namespace {

constexpr std::size_t kKeptBanners = 64;

// Default outlets that keep their values, so that the headless scenes behave as laid out.
class HeadlessLabel final : public host::Label {
 public:
  explicit HeadlessLabel(std::shared_ptr<HeadlessView> view) : view_(std::move(view)) {}
  void setText(const std::string& text) override { view_->setText(text); }

 private:
  std::shared_ptr<HeadlessView> view_;
};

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

class HeadlessMessageScene final : public host::MessageScene {
 public:
  std::shared_ptr<host::View> view() override { return view_; }
  host::Label* messageView() override { return &label_; }
  host::LayoutConstraint* messageTopConstraint() override { return &messageTop_; }
  host::LayoutConstraint* infoTopConstraint() override { return &infoTop_; }

 private:
  std::shared_ptr<HeadlessView> view_ = std::make_shared<HeadlessView>();
  HeadlessLabel label_{view_};
  HeadlessConstraint messageTop_{kLaidOutTopSpacing};
  HeadlessConstraint infoTop_{kLaidOutTopSpacing};
};

class HeadlessSceneFactory final : public host::SceneFactory {
 public:
  std::unique_ptr<host::MessageScene> makeMessageScene(const std::string& storyboard,
                                                       const std::string& identifier) override {
    if (storyboard != "Vx Message" ||
        (identifier != "DetailMessageView" && identifier != "InfoMessageView")) {
      return nullptr;
    }
    return std::make_unique<HeadlessMessageScene>();
  }
};

class HeadlessBannerPresenter final : public host::BannerPresenter {
 public:
  void show(const host::BannerConfiguration& configuration, std::shared_ptr<host::View> view) override {
    ShownBanner banner{configuration, {}};
    if (const auto* headless = dynamic_cast<const HeadlessView*>(view.get())) banner.text = headless->text();
    print(describe(banner));
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(banner));
    if (shown_.size() > kKeptBanners) shown_.pop_front();
  }

  std::vector<ShownBanner> shown() const {
    std::lock_guard lock(mutex_);
    return {shown_.begin(), shown_.end()};
  }

 private:
  mutable std::mutex mutex_;  // guards shown_
  std::deque<ShownBanner> shown_;
};

HeadlessBannerPresenter& headlessPresenter() {
  static auto* presenter = new HeadlessBannerPresenter;
  return *presenter;
}

ReplaceableShared<host::SceneFactory>& factorySlot() {
  static auto* slot = new ReplaceableShared<host::SceneFactory>;
  return *slot;
}

ReplaceableShared<host::BannerPresenter>& presenterSlot() {
  static auto* slot = new ReplaceableShared<host::BannerPresenter>;
  return *slot;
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

std::shared_ptr<host::SceneFactory> sceneFactory() {
  if (auto factory = factorySlot().replacement()) return factory;
  static auto* headless = new std::shared_ptr<host::SceneFactory>(std::make_shared<HeadlessSceneFactory>());
  return *headless;
}

std::shared_ptr<host::BannerPresenter> bannerPresenter() {
  if (auto presenter = presenterSlot().replacement()) return presenter;
  // The presenter lives for the process; the aliasing pointer owns nothing.
  return std::shared_ptr<host::BannerPresenter>(std::shared_ptr<void>(), &headlessPresenter());
}

void setSceneFactory(std::shared_ptr<host::SceneFactory> factory) { factorySlot().set(std::move(factory)); }

void setBannerPresenter(std::shared_ptr<host::BannerPresenter> presenter) {
  presenterSlot().set(std::move(presenter));
}

std::vector<ShownBanner> shownBanners() { return headlessPresenter().shown(); }

std::string describe(const ShownBanner& banner) {
  using Context = host::BannerConfiguration::PresentationContext;
  const auto& configuration = banner.configuration;
  std::string line = "Banner (";
  if (configuration.duration) {
    const auto milliseconds = configuration.duration->count();
    line += std::to_string(milliseconds / 1000);
    if (milliseconds % 1000 != 0) {
      auto fraction = std::to_string(1000 + milliseconds % 1000).substr(1);  // three digits
      while (fraction.back() == '0') fraction.pop_back();
      line += "." + fraction;
    }
    line += " s, ";
  } else {
    line += "default duration, ";
  }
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

}  // namespace pulsegram::platform
