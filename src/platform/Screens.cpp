/*
 * Chooses the scene factory, banner presenter and key window in force. The factory and presenter
 * each sit in a ReplaceableShared slot that falls back to the headless objects. The key window
 * instead comes from a provider function held in a mutex-guarded slot. That function is copied
 * under the lock and called after it is released, so a slow provider or one that calls back into
 * this file does not block the setters.
 */
#include "platform/Screens.h"

#include <mutex>

#include "platform/HeadlessScreens.h"
#include "platform/ReplaceableShared.h"

// The adapters in force: what the host installed, else the headless defaults.
namespace pulsegram::platform {
namespace {

struct WindowProviderSlot {
  std::mutex mutex;  // guards provider
  std::function<std::shared_ptr<host::Window>()> provider;
};

WindowProviderSlot& windowProviderSlot() {
  static auto* slot = new WindowProviderSlot;
  return *slot;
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

std::shared_ptr<host::SceneFactory> sceneFactory() { return factorySlot().currentOr(headlessSceneFactory()); }
std::shared_ptr<host::BannerPresenter> bannerPresenter() {
  return presenterSlot().currentOr(headlessBannerPresenter());
}
void setSceneFactory(std::shared_ptr<host::SceneFactory> factory) { factorySlot().set(std::move(factory)); }
void setBannerPresenter(std::shared_ptr<host::BannerPresenter> presenter) {
  presenterSlot().set(std::move(presenter));
}
// An empty provider, the initial state or one set after clearing, selects the headless key window.
std::shared_ptr<host::Window> keyWindow() {
  std::function<std::shared_ptr<host::Window>()> provider;
  {
    auto& slot = windowProviderSlot();
    std::lock_guard lock(slot.mutex);
    provider = slot.provider;
  }
  // The provider's answer is returned as given, even a null pointer; only a missing provider falls
  // back.
  if (provider) return provider();
  return headlessKeyWindow();
}
void setKeyWindowProvider(std::function<std::shared_ptr<host::Window>()> provider) {
  auto& slot = windowProviderSlot();
  std::lock_guard lock(slot.mutex);
  slot.provider = std::move(provider);
}

}  // namespace pulsegram::platform
