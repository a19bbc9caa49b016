/*
 * Turns the active-pop-ups reply into models and builds its request. `make` reads the status, then
 * keeps each pop-up that `InAppPopUpModel::from` accepts, which in turn keeps each button that
 * `actionFrom` accepts; a bad entry is dropped at its own level rather than failing the whole
 * reply.
 */
#include "requests/FetchActiveInAppPopUp.h"

#include <cmath>

#include "platform/HttpClient.h"
#include "platform/Uuid.h"
#include "requests/RequestIdentity.h"
#include "requests/ServerCall.h"

namespace pulsegram {
namespace {

// Yields nothing for a non-object, a missing or non-string name or value, or an index that is not
// an integer fitting in int64.
std::optional<InAppPopUpModelAction> actionFrom(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto name = stringAt(element, "name");
  auto value = stringAt(element, "value");
  auto index = element.find("index");
  if (!name || !value || index == element.end() || !index->is_number()) return std::nullopt;
  std::int64_t position = 0;
  if (index->is_number_float()) {
    // 1.0 is the index 1; 0.5 or a number beyond any index is no index at all.
    const double number = index->get<double>();
    // Example: 2.0 becomes 2, 2.5 fails the trunc test, 1e20 and infinity fail the bound, and NaN
    // fails both comparisons.
    if (!(std::trunc(number) == number && std::abs(number) < 1e15)) return std::nullopt;
    position = static_cast<std::int64_t>(number);
  } else if (index->is_number_unsigned()) {
    const auto number = index->get<std::uint64_t>();
    // Values of 2^63 and above would wrap negative in the cast.
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    position = static_cast<std::int64_t>(number);
  } else {
    position = index->get<std::int64_t>();
  }
  return InAppPopUpModelAction{std::move(*name), std::move(*value), position};
}

}  // namespace

std::optional<InAppPopUpModel> InAppPopUpModel::from(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  auto notificationId = stringAt(object, "notificationId");
  auto campaignId = stringAt(object, "campaignId");
  auto imageURL = stringAt(object, "imageURL");
  auto actions = object.find("actions");
  if (!notificationId || !campaignId || !imageURL || actions == object.end() || !actions->is_array()) {
    return std::nullopt;
  }
  // A bad image URL drops the whole pop-up, not just its image.
  if (!platform::HttpClient::isWellFormedURL(*imageURL)) return std::nullopt;
  InAppPopUpModel model{std::move(*notificationId), std::move(*campaignId), std::move(*imageURL), {}};
  for (const auto& element : *actions) {
    // So a pop-up can keep fewer buttons than the server sent, even none.
    if (auto action = actionFrom(element)) model.actions.push_back(std::move(*action));
  }
  return model;
}

Result<FetchActiveInAppPopUpResponse, ServerResultError> FetchActiveInAppPopUpResponse::make(
    const nlohmann::json& parms) {
  auto status = statusOf<FetchActiveInAppPopUpResponseStatus>(parms, "Error while authenticating. : ");
  // A bad status fails the whole reply before any pop-up is read.
  if (!status) return status.error();
  FetchActiveInAppPopUpResponse response{*status, {}};
  for (const auto& element : arrayAt(parms, "inAppPopUps")) {
    if (auto popUp = InAppPopUpModel::from(element)) response.inAppPopUps.push_back(std::move(*popUp));
  }
  return response;
}

nlohmann::json FetchActiveInAppPopUpRequest::params() const {
  const auto identity = RequestIdentity::current();
  // The identity is read at each params() call, not when the request is made.
  nlohmann::json params{{"idempotencyId", idempotencyId}, {"platform", kRequestPlatform}};
  putIfPresent(params, "userId", identity.userId);
  putIfPresent(params, "appId", identity.appId);
  putIfPresent(params, "sessionId", identity.sessionId);
  putIfPresent(params, "deviceId", identity.deviceId);
  return params;
}

ActiveInAppPopUpsTask FetchActiveInAppPopUp::call() {
  // Each call sends its own new idempotency id.
  return callAndParse<FetchActiveInAppPopUpResponse>(
      ServerEndpoint::fetchActiveinAppPopUp,
      FetchActiveInAppPopUpRequest{platform::newUuidString()}.params());
}

}  // namespace pulsegram
