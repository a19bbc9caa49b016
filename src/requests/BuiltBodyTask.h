#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/QueuedRequest.h"
#include "platform/Clock.h"
#include "platform/Uuid.h"

namespace pulsegram {

/// A request kind whose body a subclass builds once, in its constructor, as a JSON object: made
/// now, with a new upper-case UUID as idempotency id. Immutable once built.
class BuiltBodyTask : public QueuedRequest {
 public:
  const nlohmann::json& params() const override { return rawRequestParams_; }
  platform::TimePoint loggedAtTime() const override { return loggedAtTime_; }
  const std::string& idempotencyId() const override { return idempotencyId_; }

 protected:
  BuiltBodyTask()
      : loggedAtTime_(platform::now()),
        idempotencyId_(platform::newUuidString()),
        rawRequestParams_(nlohmann::json::object()) {}

 private:
  platform::TimePoint loggedAtTime_;
  std::string idempotencyId_;

 protected:
  nlohmann::json rawRequestParams_;
};

}  // namespace pulsegram
