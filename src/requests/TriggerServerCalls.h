#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Result.h"
#include "platform/Task.h"
#include "support/LibraryError.h"

namespace pulsegram {

/// One watched event: a name the server wants to hear about and the survey or campaign it can
/// start.
struct TriggerEvent {
  std::string eventName;
  std::string featureId;
  bool operator==(const TriggerEvent&) const = default;
};

enum class TriggerActionType { Survey, RichPushCampaign };

/// "Survey" or "RichPushCampaign".
std::string_view rawValue(TriggerActionType type);
/// The type whose raw value is exactly `text` (case-sensitive), or nothing.
std::optional<TriggerActionType> triggerActionTypeFromRawValue(std::string_view text);

/// What the server wants done for a watched event.
struct TriggerAction {
  TriggerActionType actionType = TriggerActionType::Survey;
  std::string forEventName;
  std::optional<std::string> surveyId;
  std::optional<std::string> richPushCampaignId;
  /// The pop-up the server described, as compact JSON text of its object.
  std::optional<std::string> inAppPopUp;

  /// "actionType", "forEventName", and whichever of "surveyId", "richPushCampaignId" and
  /// "inAppPopUp" are present; all values text.
  std::map<std::string, std::string> toDictionary() const;
  bool operator==(const TriggerAction&) const = default;
};

/// The watch lists. `make` fails with `ServerResultError::improperJSON` (and a remote log line)
/// unless "status" is one of the status texts; malformed list elements are dropped.
struct FetchTriggerWatchEventsListResponse {
  FetchTriggerWatchEventsListResponseStatus status = FetchTriggerWatchEventsListResponseStatus::SUCCESS;
  std::vector<TriggerEvent> surveyTriggerEvents;
  std::vector<TriggerEvent> richPushTriggerEvents;

  static Result<FetchTriggerWatchEventsListResponse, ServerResultError> make(const nlohmann::json& parms);
};

/// The actions for an event, or the actions pending for the user; parsed as the watch lists are.
struct FetchActionsForTriggerEventResponse {
  FetchActionsForTriggerEventResponseStatus status = FetchActionsForTriggerEventResponseStatus::SUCCESS;
  std::vector<TriggerAction> triggerActions;

  static Result<FetchActionsForTriggerEventResponse, ServerResultError> make(const nlohmann::json& parms);
};

struct FetchTriggerWatchEventsListRequest {
  std::string appId;
  std::string appUserId;
  /// {"appId", "appUserId", "platform", and "customerAccountId" when one is configured}.
  nlohmann::json params() const;
};

struct FetchActionsForTriggerEventRequest {
  std::string appId;
  std::optional<std::string> triggerEventName;
  std::string appUserId;
  std::optional<std::vector<std::string>> surveyIds;
  std::optional<std::vector<std::string>> richPushCampaignIds;
  /// {"appId", "appUserId", "platform", and "triggerEventName", "surveyIds" and
  /// "richPushCampaignIds" when present}.
  nlohmann::json params() const;
};

struct FetchPendingActionsRequest {
  std::string appId;
  std::string appUserId;
  /// {"appId", "appUserId", "platform"}.
  nlohmann::json params() const;
};

// The three calls go straight to the transport: nothing is stored and nothing is retried. Each
// task completes on the transport's background queue: with the parsed answer, with the
// transport's error, or with the parser's (as `libraryError`).

using TriggerWatchListTask = platform::Task<std::shared_ptr<const FetchTriggerWatchEventsListResponse>>;
using TriggerActionsTask = platform::Task<std::shared_ptr<const FetchActionsForTriggerEventResponse>>;

struct FetchTriggerWatchEventsList {
  static TriggerWatchListTask call(const FetchTriggerWatchEventsListRequest& request);
};

struct FetchActionsForTriggerEvent {
  static TriggerActionsTask call(const FetchActionsForTriggerEventRequest& request);
};

struct FetchPendingActions {
  static TriggerActionsTask call(const FetchPendingActionsRequest& request);
};

}  // namespace pulsegram
