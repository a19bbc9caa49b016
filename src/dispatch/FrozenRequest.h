#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "dispatch/QueuedRequest.h"
#include "support/LibraryError.h"

namespace pulsegram {

/// The queue's record of one request: the task's endpoint, time and identity, with its body
/// frozen as compact JSON text when the record is made. Immutable; shared between the queue,
/// the store and the worker.
class FrozenRequest {
 public:
  using Pointer = std::shared_ptr<const FrozenRequest>;

  /// Freezes `task`; null parameters count as an empty dictionary. Fails with
  /// `ClientError::clientNotInitialized`, after a remote log line, when its parameters aren't a
  /// dictionary. Text that isn't UTF-8 is written with replacement characters (and logged
  /// remotely) rather than lose the request.
  static std::variant<Pointer, ClientError> make(const QueuedRequest& task);

  /// Restores a record from its archive; nothing when the archive is damaged or incomplete. The
  /// body text is checked to be a JSON object but not kept parsed.
  static std::optional<Pointer> decode(std::string_view archive);

  /// The archive: "parms" (the body's JSON text, kept as it is), "loggedAtTime" (a typed date:
  /// {"$date": microseconds since 1970}), "api" (the endpoint's raw value) and "idempotencyId",
  /// with a checksum of the body. Archives of earlier versions (one JSON object with the four
  /// keys) decode too.
  std::string encode() const;

  ServerEndpoint api() const { return api_; }
  /// The parsed body, parsed on first use (the queue itself only ever sends the text).
  const nlohmann::json& params() const;
  platform::TimePoint loggedAtTime() const { return loggedAtTime_; }
  const std::string& idempotencyId() const { return idempotencyId_; }
  /// The body as compact JSON text.
  const std::string& rawParamsJSON() const { return *rawParamsJSON_; }
  /// The same text, shared (for sending without a copy).
  const std::shared_ptr<const std::string>& sharedParamsJSON() const { return rawParamsJSON_; }

  /// Hash of the JSON text, the identity and the endpoint's raw value.
  std::size_t hash() const;

  /// Equal when the JSON text, the endpoint and the identity are equal; time and parsed
  /// parameters take no part.
  friend bool operator==(const FrozenRequest& a, const FrozenRequest& b) {
    return a.rawParamsJSON() == b.rawParamsJSON() && a.api_ == b.api_ && a.idempotencyId_ == b.idempotencyId_;
  }

  /// `rawParamsJSON` must be the compact JSON text of a dictionary.
  FrozenRequest(ServerEndpoint api, platform::TimePoint loggedAtTime, std::string idempotencyId,
                std::string rawParamsJSON);

 private:
  ServerEndpoint api_;
  platform::TimePoint loggedAtTime_;
  std::string idempotencyId_;
  std::shared_ptr<const std::string> rawParamsJSON_;  // never null
  mutable std::once_flag parsed_;
  mutable nlohmann::json params_;  // set once, under parsed_
};

}  // namespace pulsegram
