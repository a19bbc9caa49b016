#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "dispatch/QueuedRequest.h"
#include "model/Event.h"

namespace pulsegram {

/// A batch of logged events for the log-events endpoint. Its body is built once, at
/// construction, with the identities of that moment, and kept as compact JSON text; the parsed
/// form is made only if asked for. Immutable.
class LogEventsTask final : public QueuedRequest {
 public:
  explicit LogEventsTask(const std::vector<Event>& events);

  /// A batch of events already written as JSON: the compact texts of their `Event::params()`,
  /// separated by commas.
  static LogEventsTask fromRenderedEvents(std::string_view renderedEvents);

  /// More than a body ever holds beyond its events' texts (identities, brackets, commas).
  static constexpr std::size_t kEnvelopeAllowance = 4096;

  ServerEndpoint api() const override { return ServerEndpoint::logEvents; }
  const nlohmann::json& params() const override;
  platform::TimePoint loggedAtTime() const override { return loggedAtTime_; }
  const std::string& idempotencyId() const override { return idempotencyId_; }
  std::optional<std::string> bodyText() const override { return body_; }

  LogEventsTask(const LogEventsTask&) = delete;
  LogEventsTask& operator=(const LogEventsTask&) = delete;

 private:
  LogEventsTask(std::string_view renderedEvents, int);

  platform::TimePoint loggedAtTime_;
  std::string idempotencyId_;
  std::string body_;
  mutable std::once_flag parsed_;
  mutable nlohmann::json params_;  // set once, under parsed_
};

}  // namespace pulsegram
