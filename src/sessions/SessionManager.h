#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Clock.h"

namespace pulsegram {

/// One stretch of the application being active. Its id is the app id followed by a new UUID.
/// Starting and stopping report "app_session_start" and "app_session_end" at once. Thread-safe.
class Session {
 public:
  explicit Session(std::string appId);

  const std::optional<std::string>& appId() const { return appId_; }
  const std::optional<std::string>& sessionId() const { return sessionId_; }
  std::optional<platform::TimePoint> startTime() const;
  std::optional<platform::TimePoint> endTime() const;

  /// Keeps the first start time and reports a start event stamped with the current time.
  void start();
  /// Keeps the first end time and reports an end event with it (again on every call).
  void stop();

 private:
  const std::optional<std::string> appId_;
  const std::optional<std::string> sessionId_;
  mutable std::mutex mutex_;  // guards startTime_ and endTime_
  std::optional<platform::TimePoint> startTime_;
  std::optional<platform::TimePoint> endTime_;
};

/// Starts a session at configuration and whenever the application becomes active, and ends the
/// current one when the application resigns active. Thread-safe.
class SessionManager {
 public:
  static SessionManager& sharedInstance();

  /// Starts a new session for `appId`. The lifecycle observers are registered on the first call
  /// only: registering them again would start and end every later session twice.
  void configure(const std::string& appId);

  /// The session started last, if any.
  std::shared_ptr<Session> currentSession() const;
  /// Its id, if any.
  std::optional<std::string> currentSessionId() const;

 private:
  SessionManager() = default;
  void applicationDidBecomeActive();
  void applicationWillResignActive();

  mutable std::mutex mutex_;  // guards the fields below
  std::shared_ptr<Session> currentSession_;
  std::optional<std::string> appId_;
  bool observing_ = false;
};

}  // namespace pulsegram
