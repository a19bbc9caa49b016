#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pulsegram/Screens.h>

namespace pulsegram::platform {

/// The library's scenes, by storyboard and scene identifier: what a scene factory is asked for.
inline constexpr const char* kMessageStoryboard = "Vx Message";
inline constexpr const char* kDetailMessageScene = "DetailMessageView";
inline constexpr const char* kInfoMessageScene = "InfoMessageView";
inline constexpr const char* kPopUpStoryboard = "Rich Push";
inline constexpr const char* kPopUpScene = "InAppPopViewController";

/// The scene factory and banner presenter in force: the host's, else the headless defaults.
/// Thread-safe.
std::shared_ptr<host::SceneFactory> sceneFactory();
std::shared_ptr<host::BannerPresenter> bannerPresenter();
void setSceneFactory(std::shared_ptr<host::SceneFactory> factory);
void setBannerPresenter(std::shared_ptr<host::BannerPresenter> presenter);

/// The key window in force: the host provider's answer, else the headless window, whose root
/// screen presents the library's screens as a stack (and prints each pop-up it shows).
std::shared_ptr<host::Window> keyWindow();
void setKeyWindowProvider(std::function<std::shared_ptr<host::Window>()> provider);

}  // namespace pulsegram::platform
