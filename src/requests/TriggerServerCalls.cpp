#include "requests/TriggerServerCalls.h"

#include "dispatch/VxRESTfulAPI.h"
#include "requests/RequestIdentity.h"
#include "support/Logging.h"
#include "support/RawValues.h"
#include "support/ReportingIdentity.h"

namespace pulsegram {
namespace {

constexpr RawValueTable<TriggerActionType, 2> kActionTypes{{{
    {TriggerActionType::Survey, "Survey"},
    {TriggerActionType::RichPushCampaign, "RichPushCampaign"},
}}};

// The text under `key` when it is a string; any other type counts as absent.
std::optional<std::string> stringAt(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The array under `key`; missing or of another type gives an empty one.
const nlohmann::json& arrayAt(const nlohmann::json& object, const char* key) {
  static const auto* empty = new nlohmann::json(nlohmann::json::array());
  auto found = object.find(key);
  return found != object.end() && found->is_array() ? *found : *empty;
}

// The status, or the fault every trigger answer without a known one gets (with its remote line).
template <class Status>
Result<Status, ServerResultError> statusOf(const nlohmann::json& parms) {
  std::optional<Status> status;
  if (parms.is_object()) {
    if (auto text = stringAt(parms, "status")) status = statusFromRawValue<Status>(*text);
  }
  if (status) return *status;
  VxLELogger::information.log("Error while getting actions. : " + textDescription(parms));
  return ServerResultError::improperJSON(parms);
}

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

std::optional<TriggerAction> triggerActionFrom(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto typeText = stringAt(element, "actionType");
  auto type = typeText ? triggerActionTypeFromRawValue(*typeText) : std::nullopt;
  auto forEventName = stringAt(element, "forEventName");
  if (!type || !forEventName) return std::nullopt;
  TriggerAction action{*type, std::move(*forEventName), stringAt(element, "surveyId"),
                       stringAt(element, "richPushCampaignId"), std::nullopt};
  auto popUp = element.find("inAppPopUp");
  if (popUp != element.end() && popUp->is_object()) {
    // The parser took only well-formed UTF-8, so replacing is only a last guard.
    action.inAppPopUp = popUp->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return action;
}

// Sends `params` to `api` and parses a 2xx answer with `Response::make`. Any other status is a
// failed call: its body is no answer to parse, whatever it holds.
template <class Response>
platform::Task<std::shared_ptr<const Response>> callAndParse(RESTfulAPIService api,
                                                             const nlohmann::json& params) {
  using Parsed = platform::Task<std::shared_ptr<const Response>>;
  return VxRESTfulAPI::execute(api, params)
      .continueWithSuccess([api](const VxRESTfulAPI::Result& sent) -> Parsed {
        const auto& response = **sent.result();
        if (response.statusCode < 200 || response.statusCode >= 300) {
          const auto message =
              "The server answered with HTTP status " + std::to_string(response.statusCode) + ".";
          VxLELogger::information.log("Service " + std::string(api.rawValue()) + " failed: " + message);
          return Parsed::fromError(
              platform::makeError(kHttpStatusErrorDomain, response.statusCode, {}, message));
        }
        auto parsed =
            Response::make(response.dictionary ? *response.dictionary : response.array.value_or(nullptr));
        if (!parsed) return Parsed::fromError(nsError(parsed.error()));
        return Parsed::fromResult(std::make_shared<const Response>(std::move(*parsed)));
      });
}

}  // namespace

std::string_view rawValue(TriggerActionType type) { return kActionTypes.rawValue(type); }

std::optional<TriggerActionType> triggerActionTypeFromRawValue(std::string_view text) {
  return kActionTypes.fromRawValue(text);
}

std::map<std::string, std::string> TriggerAction::toDictionary() const {
  std::map<std::string, std::string> dictionary{{"actionType", std::string(rawValue(actionType))},
                                                {"forEventName", forEventName}};
  if (surveyId) dictionary.emplace("surveyId", *surveyId);
  if (richPushCampaignId) dictionary.emplace("richPushCampaignId", *richPushCampaignId);
  if (inAppPopUp) dictionary.emplace("inAppPopUp", *inAppPopUp);
  return dictionary;
}

Result<FetchTriggerWatchEventsListResponse, ServerResultError> FetchTriggerWatchEventsListResponse::make(
    const nlohmann::json& parms) {
  auto status = statusOf<FetchTriggerWatchEventsListResponseStatus>(parms);
  if (!status) return status.error();
  return FetchTriggerWatchEventsListResponse{*status, triggerEventsIn(arrayAt(parms, "surveyTriggerEvents")),
                                             triggerEventsIn(arrayAt(parms, "richPushTriggerEvents"))};
}

Result<FetchActionsForTriggerEventResponse, ServerResultError> FetchActionsForTriggerEventResponse::make(
    const nlohmann::json& parms) {
  auto status = statusOf<FetchActionsForTriggerEventResponseStatus>(parms);
  if (!status) return status.error();
  FetchActionsForTriggerEventResponse response{*status, {}};
  for (const auto& element : arrayAt(parms, "triggerActions")) {
    if (auto action = triggerActionFrom(element)) response.triggerActions.push_back(std::move(*action));
  }
  return response;
}

nlohmann::json FetchTriggerWatchEventsListRequest::params() const {
  nlohmann::json params{{"appId", appId}, {"appUserId", appUserId}, {"platform", kRequestPlatform}};
  putIfPresent(params, "customerAccountId", ReportingIdentity::shared().customerAccountId());
  return params;
}

nlohmann::json FetchActionsForTriggerEventRequest::params() const {
  nlohmann::json params{{"appId", appId}, {"appUserId", appUserId}, {"platform", kRequestPlatform}};
  putIfPresent(params, "triggerEventName", triggerEventName);
  if (surveyIds) params["surveyIds"] = *surveyIds;
  if (richPushCampaignIds) params["richPushCampaignIds"] = *richPushCampaignIds;
  return params;
}

nlohmann::json FetchPendingActionsRequest::params() const {
  return {{"appId", appId}, {"appUserId", appUserId}, {"platform", kRequestPlatform}};
}

TriggerWatchListTask FetchTriggerWatchEventsList::call(const FetchTriggerWatchEventsListRequest& request) {
  return callAndParse<FetchTriggerWatchEventsListResponse>(RESTfulAPIService::fetchTriggerWatchEventsList,
                                                           request.params());
}

TriggerActionsTask FetchActionsForTriggerEvent::call(const FetchActionsForTriggerEventRequest& request) {
  return callAndParse<FetchActionsForTriggerEventResponse>(RESTfulAPIService::fetchActionsForTriggerEvent,
                                                           request.params());
}

TriggerActionsTask FetchPendingActions::call(const FetchPendingActionsRequest& request) {
  return callAndParse<FetchActionsForTriggerEventResponse>(RESTfulAPIService::fetchPendingActions,
                                                           request.params());
}

}  // namespace pulsegram
