#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Result.h"
#include "platform/Task.h"
#include "support/LibraryError.h"

namespace pulsegram {

/// One button of a pop-up: its title, the value handed to the host when pressed, and which
/// button it goes on (0: the first, 1: the second).
struct InAppPopUpModelAction {
  std::string name;
  std::string value;
  std::int64_t index = 0;
  bool operator==(const InAppPopUpModelAction&) const = default;
};

/// One active in-app pop-up.
struct InAppPopUpModel {
  std::string notificationId;
  std::string campaignId;
  std::string imageURL;
  std::vector<InAppPopUpModelAction> actions;

  /// The pop-up `object` describes: "notificationId", "campaignId" and "imageURL" (a well-formed
  /// absolute URL) as strings and "actions" as an array are required; an action needs "name" and
  /// "value" as strings and "index" as an integral number, and a malformed one is dropped.
  static std::optional<InAppPopUpModel> from(const nlohmann::json& object);
  bool operator==(const InAppPopUpModel&) const = default;
};

/// The active pop-ups. `make` fails with `ServerResultError::improperJSON` (and a remote line)
/// unless "status" is "SUCCESS" or "ERROR"; the list is read whatever the status, malformed
/// pop-ups dropped, in the server's order.
struct FetchActiveInAppPopUpResponse {
  FetchActiveInAppPopUpResponseStatus status = FetchActiveInAppPopUpResponseStatus::SUCCESS;
  std::vector<InAppPopUpModel> inAppPopUps;

  static Result<FetchActiveInAppPopUpResponse, ServerResultError> make(const nlohmann::json& parms);
};

struct FetchActiveInAppPopUpRequest {
  std::string idempotencyId;
  /// {"idempotencyId", "platform", and "userId", "appId", "sessionId" and "deviceId" when known},
  /// read at the call.
  nlohmann::json params() const;
};

using ActiveInAppPopUpsTask = platform::Task<std::shared_ptr<const FetchActiveInAppPopUpResponse>>;

/// Asks for the active pop-ups: one POST straight to the transport with a fresh idempotency id,
/// never stored nor retried. Completes on the transport's background queue.
struct FetchActiveInAppPopUp {
  static ActiveInAppPopUpsTask call();
};

}  // namespace pulsegram
