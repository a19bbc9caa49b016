#pragma once

#include <string>
#include <vector>

#include "dispatch/VxSQSTask.h"
#include "model/Event.h"

namespace pulsegram {

/// A batch of logged events for the log-events endpoint. Its body is built once, at
/// construction, with the identities of that moment. Immutable.
class LogEventsTask final : public VxSQSTask {
 public:
  explicit LogEventsTask(std::vector<Event> events);

  RESTfulAPIService api() const override { return RESTfulAPIService::logEvents; }
  const nlohmann::json& params() const override { return rawRequestParams_; }
  platform::TimePoint loggedAtTime() const override { return loggedAtTime_; }
  const std::string& idempotencyId() const override { return idempotencyId_; }
  const std::vector<Event>& events() const { return events_; }

 private:
  platform::TimePoint loggedAtTime_;
  std::string idempotencyId_;
  std::vector<Event> events_;
  nlohmann::json rawRequestParams_;
};

}  // namespace pulsegram
