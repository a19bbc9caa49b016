/*
 * Session keeps its first start and end times under its own mutex and reports its start and end
 * events after releasing it. SessionManager keeps the current session and the app id under a
 * separate mutex. It swaps in a fresh session at configure and on each become-active, and stops
 * the current one on resign-active. Until configure has stored an app id, the become-active
 * handler returns without starting anything.
 */
#include "sessions/SessionManager.h"

#include "model/DateViewModel.h"
#include "platform/NotificationCenter.h"
#include "platform/Uuid.h"
#include "support/Logging.h"
#include "support/ReportingIdentity.h"
#include "triggers/EventReporter.h"

namespace pulsegram {

// The id is the app id with a new UUID string appended. Both are fixed for the session's life, so
// reading them needs no lock.
Session::Session(std::string appId) : appId_(appId), sessionId_(appId + platform::newUuidString()) {}

std::optional<platform::TimePoint> Session::startTime() const {
  std::lock_guard lock(mutex_);
  return startTime_;
}

std::optional<platform::TimePoint> Session::endTime() const {
  std::lock_guard lock(mutex_);
  return endTime_;
}

void Session::start() {
  // The time is read before locking. A repeated start keeps the first start time, but its event
  // carries this call's time.
  auto now = platform::now();
  {
    std::lock_guard lock(mutex_);
    if (!startTime_) startTime_ = now;
  }
  if (sessionId_) {
    EventReporter::logNow("app_session_start", Parameters{{"sessionId", *sessionId_},
                                                          {"startTime", DateViewModel(now).isoString()}});
  }
  ConsoleLog::log("###Session Started: " + sessionId_.value_or(""));
}

void Session::stop() {
  platform::TimePoint ended;
  {
    std::lock_guard lock(mutex_);
    if (!endTime_) endTime_ = platform::now();
    // `ended` is the stored first end time, so a second stop reports that same time again.
    ended = *endTime_;
  }
  if (sessionId_) {
    EventReporter::logNow("app_session_end", Parameters{{"sessionId", *sessionId_},
                                                        {"endTime", DateViewModel(ended).isoString()}});
  }
  ConsoleLog::log("###Session Ended: " + sessionId_.value_or(""));
}

SessionManager& SessionManager::sharedInstance() {
  // The instance is allocated once and never deleted, so the `this` captured by the observers
  // stays valid until the process exits.
  static auto* instance = new SessionManager;
  return *instance;
}

void SessionManager::configure(const std::string& appId) {
  auto session = std::make_shared<Session>(appId);
  bool registerObservers;
  {
    std::lock_guard lock(mutex_);
    appId_ = appId;
    currentSession_ = session;
    ReportingIdentity::shared().setSessionId(session->sessionId());
    // The flag is tested and set under the lock, so two concurrent first calls can't both register
    // observers.
    registerObservers = !observing_;
    observing_ = true;
  }
  // The session is started after the lock is released, so event reporting never runs while
  // `mutex_` is held.
  session->start();
  if (!registerObservers) return;
  auto& center = platform::NotificationCenter::defaultCenter();
  center.addObserver(platform::Application::didBecomeActiveNotification, nullptr, nullptr,
                     [this](const platform::Notification&) { applicationDidBecomeActive(); });
  center.addObserver(platform::Application::willResignActiveNotification, nullptr, nullptr,
                     [this](const platform::Notification&) { applicationWillResignActive(); });
}

std::shared_ptr<Session> SessionManager::currentSession() const {
  std::lock_guard lock(mutex_);
  return currentSession_;
}

std::optional<std::string> SessionManager::currentSessionId() const {
  auto session = currentSession();
  return session ? session->sessionId() : std::nullopt;
}

void SessionManager::applicationDidBecomeActive() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    if (!appId_) return;
    session = std::make_shared<Session>(*appId_);
    currentSession_ = session;  // the session it replaces is not stopped
    ReportingIdentity::shared().setSessionId(session->sessionId());
  }
  session->start();
}

void SessionManager::applicationWillResignActive() {
  if (auto session = currentSession()) session->stop();
}

}  // namespace pulsegram
