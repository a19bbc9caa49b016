#include "triggers/TriggerEventManager.h"

#include <algorithm>
#include <thread>

#include "platform/NotificationCenter.h"
#include "support/UserConsent.h"

namespace pulsegram {
namespace {

std::mutex gSenderMutex;  // guards gSender
std::function<const void*()> gSender;

const void* notificationSender() {
  std::lock_guard lock(gSenderMutex);
  return gSender ? gSender() : nullptr;
}

}  // namespace

TriggerEventManager& TriggerEventManager::shared() {
  static auto* manager = new TriggerEventManager;
  return *manager;
}

void TriggerEventManager::setNotificationSender(std::function<const void*()> sender) {
  std::lock_guard lock(gSenderMutex);
  gSender = std::move(sender);
}

TriggerEventManager::Reading::Reading(const TriggerEventManager& manager) {
  for (;;) {
    const auto index = manager.current_.load();
    slot_ = &manager.slots_[index];
    slot_->readers.fetch_add(1);
    // Still current: the writer can't touch it until this reader leaves. Otherwise the writer
    // may be filling it; leave and take the new current one.
    if (manager.current_.load() == index) return;
    slot_->readers.fetch_sub(1);
  }
}

void TriggerEventManager::publish(std::shared_ptr<const WatchLists> lists) {
  const auto next = 1 - current_.load();
  auto& slot = slots_[next];
  // Readers that found this slot current before the last swap leave within a scan.
  while (slot.readers.load() != 0) std::this_thread::yield();
  slot.lists = std::move(lists);
  current_.store(next);
}

void TriggerEventManager::configureWith(const std::string& appId, const std::string& userId) {
  {
    std::lock_guard lock(mutex_);
    // Another app's lists must not match this app's events, not even until the new ones arrive.
    if (appId_ != appId) publish(nullptr);
    appId_ = appId;
    userId_ = userId;
  }
  fetchTriggerEventsFromServer();
  fetchPendingActions();
  addAppDidBecomeActiveObserver();
}

void TriggerEventManager::setUserId(const std::string& userId) {
  std::lock_guard lock(mutex_);
  userId_ = userId;
}

std::optional<TriggerEventManager::Ids> TriggerEventManager::ids() const {
  std::lock_guard lock(mutex_);
  if (!appId_ || !userId_) return std::nullopt;
  return Ids{*appId_, *userId_};
}

void TriggerEventManager::addAppDidBecomeActiveObserver() {
  {
    std::lock_guard lock(mutex_);
    if (isObserverConfigured_) return;
    isObserverConfigured_ = true;
  }
  platform::NotificationCenter::defaultCenter().addObserver(
      platform::Application::didBecomeActiveNotification, nullptr, nullptr,
      [this](const platform::Notification&) {
        fetchPendingActions();
        fetchTriggerEventsFromServer();
      });
}

void TriggerEventManager::fetchTriggerEventsFromServer() {
  // Without consent the lists are asked for when it is granted.
  if (!UserConsent::shared().allowsSending()) return;
  auto current = ids();
  if (!current) return;  // not configured yet: configuration fetches them
  FetchTriggerWatchEventsList::call({current->appId, current->userId})
      .continueWithSuccess([this, appId = current->appId](const TriggerWatchListTask& task) {
        const auto& response = **task.result();
        auto lists = std::make_shared<const WatchLists>(
            WatchLists{response.surveyTriggerEvents, response.richPushTriggerEvents});
        std::lock_guard lock(mutex_);
        // An answer for the app configured before the current one is no answer for this one.
        if (appId_ == appId) publish(std::move(lists));
      });
  // A failed call keeps the lists; the next activation, configuration or user change asks again.
}

void TriggerEventManager::fetchPendingActions() {
  if (!UserConsent::shared().allowsSending()) return;  // asked for when consent is granted
  auto current = ids();
  if (!current) return;  // not configured yet: configuration fetches them
  {
    std::lock_guard lock(mutex_);
    if (isFetchingPendingActions_) return;
    isFetchingPendingActions_ = true;
  }
  FetchPendingActions::call({current->appId, current->userId})
      .continueWithSuccess([this](const TriggerActionsTask& task) {
        auto response = *task.result();
        triggerActions(response->triggerActions);
        return response;
      })
      // Until its actions are posted, a fetch counts as running: an observer that asks again
      // while they are posted gets no second fetch.
      .continueWith([this](const TriggerActionsTask&) {
        std::lock_guard lock(mutex_);
        isFetchingPendingActions_ = false;
      });
}

void TriggerEventManager::handle(std::string_view eventName) {
  if (!UserConsent::shared().allowsSending()) return;  // no question to the server without consent
  std::optional<std::vector<std::string>> surveyIds;
  std::optional<std::vector<std::string>> richPushCampaignIds;
  {
    Reading reading(*this);
    const auto* lists = reading.lists();
    if (lists == nullptr || !shouldHandle(*lists, eventName)) return;
    surveyIds = featureIds(lists->survey, eventName);
    richPushCampaignIds = featureIds(lists->richPush, eventName);
  }
  auto current = ids();
  if (!current) return;
  FetchActionsForTriggerEventRequest request{current->appId, std::string(eventName), current->userId,
                                             std::move(surveyIds), std::move(richPushCampaignIds)};
  // A failed call is dropped: the event has been reported all the same.
  (void)FetchActionsForTriggerEvent::call(request).continueWithSuccess(
      [this](const TriggerActionsTask& task) { triggerActions((*task.result())->triggerActions); });
}

bool TriggerEventManager::shouldHandle(const WatchLists& lists, std::string_view eventName) {
  auto named = [eventName](const TriggerEvent& event) { return event.eventName == eventName; };
  return std::any_of(lists.survey.begin(), lists.survey.end(), named) ||
         std::any_of(lists.richPush.begin(), lists.richPush.end(), named);
}

std::optional<std::vector<std::string>> TriggerEventManager::featureIds(const std::vector<TriggerEvent>& list,
                                                                        std::string_view eventName) {
  std::vector<std::string> ids;
  for (const auto& event : list) {
    if (event.eventName == eventName) ids.push_back(event.featureId);
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

void TriggerEventManager::triggerActions(const std::vector<TriggerAction>& actions) const {
  auto& center = platform::NotificationCenter::defaultCenter();
  for (auto type : {TriggerActionType::Survey, TriggerActionType::RichPushCampaign}) {
    auto first = std::find_if(actions.begin(), actions.end(),
                              [type](const TriggerAction& action) { return action.actionType == type; });
    if (first != actions.end()) {
      center.post(triggerEventNotificationName, notificationSender(), nlohmann::json(first->toDictionary()));
    }
  }
}

std::vector<TriggerEvent> TriggerEventManager::surveyTriggerEvents() const {
  Reading reading(*this);
  return reading.lists() ? reading.lists()->survey : std::vector<TriggerEvent>{};
}

std::vector<TriggerEvent> TriggerEventManager::richPushTriggerEvents() const {
  Reading reading(*this);
  return reading.lists() ? reading.lists()->richPush : std::vector<TriggerEvent>{};
}

}  // namespace pulsegram
