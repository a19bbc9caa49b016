#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "dispatch/VxSQSTask.h"
#include "model/Event.h"

namespace pulsegram {

/// A batch of logged events for the log-events endpoint. Its body is built once, at
/// construction, with the identities of that moment, and kept as compact JSON text; the parsed
/// form is made only if asked for. Immutable.
class LogEventsTask final : public VxSQSTask {
 public:
  explicit LogEventsTask(const std::vector<Event>& events);

  /// A batch of events already rendered, each as the compact JSON text of `Event::params()`.
  static LogEventsTask fromRenderedEvents(const std::vector<std::string>& renderedEvents);

  /// More than a body ever holds beyond its events' texts (identities, brackets, commas).
  static constexpr std::size_t kEnvelopeAllowance = 4096;

  RESTfulAPIService api() const override { return RESTfulAPIService::logEvents; }
  const nlohmann::json& params() const override;
  platform::TimePoint loggedAtTime() const override { return loggedAtTime_; }
  const std::string& idempotencyId() const override { return idempotencyId_; }
  std::optional<std::string> bodyText() const override { return body_; }

  LogEventsTask(const LogEventsTask&) = delete;
  LogEventsTask& operator=(const LogEventsTask&) = delete;

 private:
  LogEventsTask(const std::vector<std::string>& renderedEvents, int);

  platform::TimePoint loggedAtTime_;
  std::string idempotencyId_;
  std::string body_;
  mutable std::once_flag parsed_;
  mutable nlohmann::json params_;  // set once, under parsed_
};

}  // namespace pulsegram
