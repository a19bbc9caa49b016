#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/ServerEndpoint.h"
#include "platform/Clock.h"

namespace pulsegram {

/// What every queued request kind offers the queue: its endpoint, its JSON body, when it was
/// made and its identity. Implementations are immutable values.
class QueuedRequest {
 public:
  virtual ~QueuedRequest() = default;
  virtual ServerEndpoint api() const = 0;
  virtual const nlohmann::json& params() const = 0;
  virtual platform::TimePoint loggedAtTime() const = 0;
  virtual const std::string& idempotencyId() const = 0;
  /// The body as compact JSON text, when the kind renders it itself (it must then be the text of
  /// `params()`); otherwise the queue writes `params()`.
  virtual std::optional<std::string> bodyText() const { return std::nullopt; }
};

}  // namespace pulsegram
