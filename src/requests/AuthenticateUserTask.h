#pragma once

#include <optional>
#include <string>

#include "dispatch/VxSQSTask.h"

namespace pulsegram {

/// Tells the server who the current user is and who was current before. Its body is built
/// once, at construction, after the caller has made the new user current. Immutable.
class AuthenticateUserTask final : public VxSQSTask {
 public:
  explicit AuthenticateUserTask(std::optional<std::string> lastLoggedInUserId);

  RESTfulAPIService api() const override { return RESTfulAPIService::authenticateUser; }
  const nlohmann::json& params() const override { return rawRequestParams_; }
  platform::TimePoint loggedAtTime() const override { return loggedAtTime_; }
  const std::string& idempotencyId() const override { return idempotencyId_; }

 private:
  platform::TimePoint loggedAtTime_;
  std::string idempotencyId_;
  nlohmann::json rawRequestParams_;
};

}  // namespace pulsegram
