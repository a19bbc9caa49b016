/*
 * Builds the request bodies and parses the answers of the three trigger calls: the watched-event
 * lists, the actions for one event, and the actions pending for the user. Each call passes its
 * request's params to callAndParse, and a 2xx answer goes to the matching Response::make. make
 * first requires a known status through statusOf, then keeps only the list elements that carry all
 * their required texts and silently drops the rest. Pending actions share the event-actions answer
 * type, so one parser serves two endpoints.
 */
#include "requests/TriggerServerCalls.h"

#include "requests/RequestIdentity.h"
#include "requests/ServerCall.h"
#include "support/Logging.h"
#include "support/RawValues.h"
#include "support/ReportingIdentity.h"

namespace pulsegram {
namespace {

// Both conversions read this one table, so an action type's text is the same when it is parsed
// from an answer and when toDictionary writes it.
constexpr RawValueTable<TriggerActionType, 2> kActionTypes{{{
    {TriggerActionType::Survey, "Survey"},
    {TriggerActionType::RichPushCampaign, "RichPushCampaign"},
}}};

// Every trigger answer without a known status gets this remote line.
constexpr const char* kStatusProblem = "Error while getting actions. : ";

// Keeps an element only when it is an object whose eventName and featureId are both strings, and
// keeps the list's order; for [{"eventName":"open","featureId":"7"}, {"eventName":"open"}, 3] the
// result holds one event.
std::vector<TriggerEvent> triggerEventsIn(const nlohmann::json& list) {
  std::vector<TriggerEvent> events;
  for (const auto& element : list) {
    if (!element.is_object()) continue;
    auto eventName = stringAt(element, "eventName");
    auto featureId = stringAt(element, "featureId");
    if (eventName && featureId) events.push_back({std::move(*eventName), std::move(*featureId)});
  }
  return events;
}

// Gives nothing unless the element is an object whose actionType is one of the table's texts and
// whose forEventName is a string; surveyId and richPushCampaignId are kept only when they are
// strings, and neither is required for either type.
std::optional<TriggerAction> triggerActionFrom(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto typeText = stringAt(element, "actionType");
  // An actionType of another JSON type, or an unknown text such as "survey" in lower case, leaves
  // type empty and so drops the element.
  auto type = typeText ? triggerActionTypeFromRawValue(*typeText) : std::nullopt;
  auto forEventName = stringAt(element, "forEventName");
  if (!type || !forEventName) return std::nullopt;
  TriggerAction action{*type, std::move(*forEventName), stringAt(element, "surveyId"),
                       stringAt(element, "richPushCampaignId"), std::nullopt};
  // An inAppPopUp that is not an object, such as a string or an array, is left out without failing
  // the action.
  auto popUp = element.find("inAppPopUp");
  if (popUp != element.end() && popUp->is_object()) {
    // The parser took only well-formed UTF-8, so replacing is only a last guard.
    action.inAppPopUp = popUp->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return action;
}

}  // namespace

std::string_view rawValue(TriggerActionType type) { return kActionTypes.rawValue(type); }

std::optional<TriggerActionType> triggerActionTypeFromRawValue(std::string_view text) {
  return kActionTypes.fromRawValue(text);
}

// Only present optionals become entries, so a reader tells an absent value by a missing key rather
// than by an empty text; each key is added once, so emplace never meets an existing one.
std::map<std::string, std::string> TriggerAction::toDictionary() const {
  std::map<std::string, std::string> dictionary{{"actionType", std::string(rawValue(actionType))},
                                                {"forEventName", forEventName}};
  if (surveyId) dictionary.emplace("surveyId", *surveyId);
  if (richPushCampaignId) dictionary.emplace("richPushCampaignId", *richPushCampaignId);
  if (inAppPopUp) dictionary.emplace("inAppPopUp", *inAppPopUp);
  return dictionary;
}

// Fails before reading the lists when the status is unknown; a list that is missing or not an
// array gives an empty vector, not an error.
Result<FetchTriggerWatchEventsListResponse, ServerResultError> FetchTriggerWatchEventsListResponse::make(
    const nlohmann::json& parms) {
  auto status = statusOf<FetchTriggerWatchEventsListResponseStatus>(parms, kStatusProblem);
  if (!status) return status.error();
  return FetchTriggerWatchEventsListResponse{*status, triggerEventsIn(arrayAt(parms, "surveyTriggerEvents")),
                                             triggerEventsIn(arrayAt(parms, "richPushTriggerEvents"))};
}

Result<FetchActionsForTriggerEventResponse, ServerResultError> FetchActionsForTriggerEventResponse::make(
    const nlohmann::json& parms) {
  auto status = statusOf<FetchActionsForTriggerEventResponseStatus>(parms, kStatusProblem);
  if (!status) return status.error();
  FetchActionsForTriggerEventResponse response{*status, {}};
  // Accepted actions are appended in the answer's order; rejected elements leave no gap.
  for (const auto& element : arrayAt(parms, "triggerActions")) {
    if (auto action = triggerActionFrom(element)) response.triggerActions.push_back(std::move(*action));
  }
  return response;
}

nlohmann::json FetchTriggerWatchEventsListRequest::params() const {
  // customerAccountId is read from the shared reporting identity each time params runs, not stored
  // in the request.
  nlohmann::json params{{"appId", appId}, {"appUserId", appUserId}, {"platform", kRequestPlatform}};
  putIfPresent(params, "customerAccountId", ReportingIdentity::shared().customerAccountId());
  return params;
}

nlohmann::json FetchActionsForTriggerEventRequest::params() const {
  nlohmann::json params{{"appId", appId}, {"appUserId", appUserId}, {"platform", kRequestPlatform}};
  putIfPresent(params, "triggerEventName", triggerEventName);
  // A present but empty list is still sent, as an empty array; only an absent one is left out.
  if (surveyIds) params["surveyIds"] = *surveyIds;
  if (richPushCampaignIds) params["richPushCampaignIds"] = *richPushCampaignIds;
  return params;
}

nlohmann::json FetchPendingActionsRequest::params() const {
  return {{"appId", appId}, {"appUserId", appUserId}, {"platform", kRequestPlatform}};
}

TriggerWatchListTask FetchTriggerWatchEventsList::call(const FetchTriggerWatchEventsListRequest& request) {
  return callAndParse<FetchTriggerWatchEventsListResponse>(ServerEndpoint::fetchTriggerWatchEventsList,
                                                           request.params());
}

TriggerActionsTask FetchActionsForTriggerEvent::call(const FetchActionsForTriggerEventRequest& request) {
  return callAndParse<FetchActionsForTriggerEventResponse>(ServerEndpoint::fetchActionsForTriggerEvent,
                                                           request.params());
}

// Pending actions come back in the same shape as an event's actions, so
// FetchActionsForTriggerEventResponse::make parses them too.
TriggerActionsTask FetchPendingActions::call(const FetchPendingActionsRequest& request) {
  return callAndParse<FetchActionsForTriggerEventResponse>(ServerEndpoint::fetchPendingActions,
                                                           request.params());
}

}  // namespace pulsegram
