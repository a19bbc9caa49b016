/*
 * Host-side setup and lifecycle calls, each passing a host-supplied setting, callback or provider
 * into a platform or library singleton and turning host types into the library's own on the way.
 * Lifecycle notifications are dropped, with a printed notice, once the library has shut down.
 * Changing the data directory reloads the stored consent choice from the new place. The headless
 * pop-up call acts only on the screen presented last.
 */
#include <pulsegram/Host.h>
#include <pulsegram/PushPlatform.h>
#include <pulsegram/Screens.h>

#include <variant>

#include <nlohmann/json.hpp>

#include "dispatch/RequestQueue.h"
#include "dispatch/ServerEndpoint.h"
#include "interface/PulsegramInternal.h"
#include "platform/AppSupport.h"
#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/HeadlessScreens.h"
#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"
#include "platform/Print.h"
#include "platform/Push.h"
#include "platform/Screens.h"
#include "support/UserConsent.h"
#include "triggers/TriggerEventManager.h"

namespace pulsegram::host {

void applicationDidBecomeActive() {
  // After shutdown the check prints its notice and the activation is never passed on.
  if (!PulsegramInternal::refusedAfterShutdown()) platform::Application::didBecomeActive();
}

void applicationWillResignActive() {
  if (!PulsegramInternal::refusedAfterShutdown()) platform::Application::willResignActive();
}

void setDataDirectory(const std::filesystem::path& directory) {
  platform::setApplicationSupportDirectory(directory);
  // Without the reload, consent read from the old directory would keep applying.
  UserConsent::shared().reload();  // the choice kept there
}

void setBundleInfo(const BundleInfo& infoDictionary) {
  // The bundle keeps the dictionary as JSON, and repairs its texts and keys on the way in.
  auto dictionary = nlohmann::json::object();
  for (const auto& [key, value] : infoDictionary) {
    auto& entry = dictionary[key];
    // Whichever alternative the variant holds is assigned as is, so a held bool becomes JSON true
    // and a held string a JSON string.
    std::visit([&entry](const auto& held) { entry = held; }, value);
  }
  platform::Bundle::main().setInfoDictionary(std::move(dictionary));
}

void addTriggerActionObserver(std::function<void(const TriggerAction& action)> observer) {
  // An empty function is ignored rather than registered, since calling it would throw.
  if (!observer) return;
  platform::NotificationCenter::defaultCenter().addObserver(
      TriggerEventManager::triggerEventNotificationName, nullptr, nullptr,
      [observer = std::move(observer)](const platform::Notification& notification) {
        TriggerAction action;
        for (const auto& [key, value] : notification.userInfo.items()) {
          // Only string values reach the observer: userInfo {"id":"7","count":3} yields an action
          // holding just id.
          if (value.is_string()) action.emplace(key, value.get<std::string>());
        }
        observer(action);
      });
}

void setPrintHandler(std::function<void(std::string_view line)> handler) {
  platform::setPrintHandler(std::move(handler));
}

bool setBaseURLs(const BaseURLs& urls) {
  // The result says whether the library took the four URLs.
  return pulsegram::setBaseURLs(
      pulsegram::BaseURLs{urls.production, urls.alternateProduction, urls.development, urls.staging});
}

void setCertificateAuthorityFile(const std::filesystem::path& file) { platform::HttpClient::setCaFile(file); }

void setStorageLimit(std::uint64_t bytes) { RequestQueue::setDefaultStorageLimit(bytes); }

void setMainExecutor(std::function<void(std::function<void()>)> executor) {
  platform::DispatchQueue::setMainExecutor(std::move(executor));
}

void setPushPlatform(std::shared_ptr<PushPlatform> platform) {
  platform::setPushPlatform(std::move(platform));
}

void setSceneFactory(std::shared_ptr<SceneFactory> factory) { platform::setSceneFactory(std::move(factory)); }

void setBannerPresenter(std::shared_ptr<BannerPresenter> presenter) {
  platform::setBannerPresenter(std::move(presenter));
}

void setKeyWindowProvider(std::function<std::shared_ptr<Window>()> provider) {
  platform::setKeyWindowProvider(std::move(provider));
}

bool pressHeadlessPopUpButton(PopUpButton button) {
  const auto presented = platform::headlessPresentedScreens();
  // With nothing presented there is no button to press.
  if (presented.empty()) return false;
  // The cast gives null when the top screen is not a pop-up, and the call then returns false.
  const auto* popUp = dynamic_cast<const platform::HeadlessPopUpView*>(presented.back()->view().get());
  return popUp != nullptr && popUp->press(button);
}

}  // namespace pulsegram::host
