#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pulsegram/Screens.h>

namespace pulsegram::platform {

/// The scene factory and banner presenter in force: the host's, else the headless defaults.
/// Thread-safe.
std::shared_ptr<host::SceneFactory> sceneFactory();
std::shared_ptr<host::BannerPresenter> bannerPresenter();
void setSceneFactory(std::shared_ptr<host::SceneFactory> factory);
void setBannerPresenter(std::shared_ptr<host::BannerPresenter> presenter);

/// The headless scenes' root view: it keeps what its outlets were given.
class HeadlessView final : public host::View {
 public:
  std::string text() const;
  void setText(std::string text);

 private:
  mutable std::mutex mutex_;  // guards text_
  std::string text_;
};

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

}  // namespace pulsegram::platform
