#pragma once

#include <pulsegram/PushPlatform.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace pulsegram::testing {

/// A push service that answers as a test tells it to: registrations are counted (and may run a
/// callback, as a service that answers at once), settings and authorization give the answers
/// set. Thread-safe.
class FakePushPlatform final : public host::PushPlatform {
 public:
  void registerForRemoteNotifications() override {
    std::function<void()> answer;
    {
      std::lock_guard lock(mutex_);
      ++registrations_;
      answer = onRegister_;
    }
    if (answer) answer();
  }

  void getNotificationSettings(std::function<void(const host::NotificationSettings&)> completion) override {
    host::NotificationSettings settings;
    {
      std::lock_guard lock(mutex_);
      ++settingsReads_;
      settings = settings_;
    }
    completion(settings);
  }

  void requestAuthorization(
      const host::AuthorizationOptions& options,
      std::function<void(bool, const std::optional<PlatformError>&)> completion) override {
    bool granted = false;
    std::optional<PlatformError> error;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(options);
      granted = granted_;
      error = error_;
    }
    completion(granted, error);
  }

  /// Runs `answer` inside every later registration (empty: registrations wait).
  void setOnRegister(std::function<void()> answer) {
    std::lock_guard lock(mutex_);
    onRegister_ = std::move(answer);
  }
  void setSettings(host::NotificationSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }
  void setAuthorizationAnswer(bool granted, std::optional<PlatformError> error) {
    std::lock_guard lock(mutex_);
    granted_ = granted;
    error_ = std::move(error);
  }

  int registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
  }
  int settingsReads() const {
    std::lock_guard lock(mutex_);
    return settingsReads_;
  }
  std::vector<host::AuthorizationOptions> authorizationRequests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;  // guards every field below
  std::function<void()> onRegister_;
  host::NotificationSettings settings_;
  bool granted_ = true;
  std::optional<PlatformError> error_;
  int registrations_ = 0;
  int settingsReads_ = 0;
  std::vector<host::AuthorizationOptions> requests_;
};

}  // namespace pulsegram::testing
