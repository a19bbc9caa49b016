#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Error.h"

namespace pulsegram {

using platform::Error;

/// The library's own error domain for errors built with `libraryError`.
inline constexpr const char* kSdkErrorDomain = "Brindle SDK Domain";

enum class ClientError { clientNotInitialized };

enum class NotificationError {
  timeoutInRegisteringRemoteNotifications,
  authorizationNotGranted,
  authorizationDisabled,
  deviceTokenNotFound,
  deviceTokenNotUpdatedToServer,
};

enum class AttributeDataTypeError { invalidValueType };

/// Failures of server answers. Three kinds carry a payload, rendered into the reason.
class ServerResultError {
 public:
  enum class Kind {
    nullTaskResultPayload,
    improperJSON,
    improperValue,
    genericError,
    authenticationError,
    mismatchingFiatCurrencyError,
  };

  static ServerResultError nullTaskResultPayload(nlohmann::json dictionary);
  static ServerResultError improperJSON(nlohmann::json value);
  static ServerResultError improperValue(nlohmann::json value);
  static ServerResultError genericError() { return ServerResultError(Kind::genericError, {}); }
  static ServerResultError authenticationError() { return ServerResultError(Kind::authenticationError, {}); }
  static ServerResultError mismatchingFiatCurrencyError() {
    return ServerResultError(Kind::mismatchingFiatCurrencyError, {});
  }

  Kind kind() const { return kind_; }
  const nlohmann::json& payload() const { return payload_; }

 private:
  ServerResultError(Kind kind, nlohmann::json payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  nlohmann::json payload_;
};

/// The fixed English reason of each error value.
std::string failureReason(ClientError error);
std::string failureReason(NotificationError error);
std::string failureReason(AttributeDataTypeError error);
std::string failureReason(const ServerResultError& error);

/// The text description of a payload value: text without quotes, anything else as compact JSON.
std::string textDescription(const nlohmann::json& value);

/// The type's module-qualified name and the case's position, as the bridged form uses them.
std::string bridgedDomain(ClientError);
std::string bridgedDomain(NotificationError);
std::string bridgedDomain(AttributeDataTypeError);
std::string bridgedDomain(const ServerResultError&);
long casePosition(ClientError error);
long casePosition(NotificationError error);
long casePosition(AttributeDataTypeError error);
long casePosition(const ServerResultError& error);

/// The library's error object: domain "Brindle SDK Domain", code 1, the failure reason and an
/// empty recovery suggestion as its only user-info entries.
template <class E>
Error libraryError(const E& error) {
  return platform::makeError(kSdkErrorDomain, 1,
                             {{platform::kLocalizedFailureReasonKey, failureReason(error)},
                              {platform::kLocalizedRecoverySuggestionKey, ""}});
}

/// The error value passed on as it is: domain = the type's qualified name, code = case position,
/// no failure reason.
template <class E>
Error bridgedError(const E& error) {
  return platform::makeError(bridgedDomain(error), casePosition(error));
}

// Response statuses: exact, case-sensitive conversion from the server's text.

enum class AuthenticateResponseStatus { Success, Error };
enum class FetchActionsForTriggerEventResponseStatus { SUCCESS, ERROR, INVALID_INPUT };
enum class FetchActiveInAppPopUpResponseStatus { SUCCESS, ERROR };
enum class FetchTriggerWatchEventsListResponseStatus { SUCCESS, ERROR, INVALID_INPUT };

std::string_view rawValue(AuthenticateResponseStatus status);
std::string_view rawValue(FetchActionsForTriggerEventResponseStatus status);
std::string_view rawValue(FetchActiveInAppPopUpResponseStatus status);
std::string_view rawValue(FetchTriggerWatchEventsListResponseStatus status);

template <class Status>
std::optional<Status> statusFromRawValue(std::string_view text);
template <>
std::optional<AuthenticateResponseStatus> statusFromRawValue(std::string_view text);
template <>
std::optional<FetchActionsForTriggerEventResponseStatus> statusFromRawValue(std::string_view text);
template <>
std::optional<FetchActiveInAppPopUpResponseStatus> statusFromRawValue(std::string_view text);
template <>
std::optional<FetchTriggerWatchEventsListResponseStatus> statusFromRawValue(std::string_view text);

}  // namespace pulsegram
