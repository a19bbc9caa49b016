/*
 * Gives the library's error values their text and numbers, and converts response statuses to and
 * from the server's text. failureReason supplies the English reason that libraryError stores in an
 * error's user info. It renders payload-carrying ServerResultError kinds through textDescription.
 * bridgedDomain and casePosition supply the domain and code that bridgedError uses. rawValue and
 * statusFromRawValue mirror each other: each specialization lists its enum's cases, and lookup
 * picks the first whose rawValue equals the text.
 */
#include "support/LibraryError.h"

#include <array>

namespace pulsegram {

ServerResultError ServerResultError::nullTaskResultPayload(nlohmann::json dictionary) {
  return ServerResultError(Kind::nullTaskResultPayload, std::move(dictionary));
}

ServerResultError ServerResultError::improperJSON(nlohmann::json value) {
  return ServerResultError(Kind::improperJSON, std::move(value));
}

ServerResultError ServerResultError::improperValue(nlohmann::json value) {
  return ServerResultError(Kind::improperValue, std::move(value));
}

// The enum has a single case, so every ClientError gets this reason.
std::string failureReason(ClientError) { return "Client Not Yet Initialized."; }

std::string failureReason(NotificationError error) {
  switch (error) {
    case NotificationError::timeoutInRegisteringRemoteNotifications:
      return "Registering remote notifications timed out.";
    case NotificationError::authorizationNotGranted:
      return "The user did not grant authorization to display notifications.";
    case NotificationError::authorizationDisabled:
      return "The user has disabled authorization for notifications.";
    case NotificationError::deviceTokenNotFound: return "Device token not found while sending to server.";
    case NotificationError::deviceTokenNotUpdatedToServer: return "Device token not updated to server.";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; the reason
  // is then empty.
  return {};
}

std::string failureReason(AttributeDataTypeError) { return "Invalid Data Type Value."; }

std::string failureReason(const ServerResultError& error) {
  using Kind = ServerResultError::Kind;
  switch (error.kind()) {
    case Kind::nullTaskResultPayload:
      // The payload goes through textDescription: text "abc" gives "Null payload from request
      // abc.", an object {"id":1} gives "Null payload from request {"id":1}.".
      return "Null payload from request " + textDescription(error.payload()) + ".";
    case Kind::improperJSON: return "Unexpected JSON: " + textDescription(error.payload()) + ".";
    case Kind::improperValue: return "Improper value " + textDescription(error.payload()) + ".";
    case Kind::genericError: return "Generic error.";
    case Kind::authenticationError:
      return "Authentication error, invalid response from refresh token API call.";
    case Kind::mismatchingFiatCurrencyError:
      return "The server return an exchange rate for a different currency. This may not be a server "
             "error, but could be because the user changed the currency while the server was "
             "processing an older currency change.";
  }
  return {};
}

// Text comes back without its quotes, so "x" gives x, not "x" in quotes. Other values are dumped
// compactly (indent -1, no ASCII escaping). The replace handler swaps invalid UTF-8 for U+FFFD
// instead of throwing, so describing a payload does not fail on bad bytes.
std::string textDescription(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bridgedDomain(ClientError) { return "Pulsegram.ClientError"; }
std::string bridgedDomain(NotificationError) { return "Pulsegram.NotificationError"; }
std::string bridgedDomain(AttributeDataTypeError) { return "Pulsegram.AttributeDataTypeError"; }
std::string bridgedDomain(const ServerResultError&) { return "Pulsegram.ServerResultError"; }

// The code is the enumerator's underlying value, e.g. authorizationDisabled gives 2, so inserting
// or reordering cases changes the codes bridgedError reports.
long casePosition(ClientError error) { return static_cast<long>(error); }
long casePosition(NotificationError error) { return static_cast<long>(error); }
long casePosition(AttributeDataTypeError error) { return static_cast<long>(error); }
// Only the kind's position is used; a payload never changes the code.
long casePosition(const ServerResultError& error) { return static_cast<long>(error.kind()); }

namespace {

// Linear scan comparing each listed case's rawValue with the text. The first exact, case-sensitive
// match wins, so "success" matches no FetchActiveInAppPopUpResponseStatus case and yields nothing.
template <class Status, std::size_t N>
std::optional<Status> lookup(std::string_view text, const std::array<Status, N>& cases) {
  for (Status status : cases) {
    if (rawValue(status) == text) return status;
  }
  return std::nullopt;
}

}  // namespace

// Any value other than Success maps to "Error", so this direction never yields empty text.
std::string_view rawValue(AuthenticateResponseStatus status) {
  return status == AuthenticateResponseStatus::Success ? "Success" : "Error";
}

std::string_view rawValue(FetchActionsForTriggerEventResponseStatus status) {
  switch (status) {
    case FetchActionsForTriggerEventResponseStatus::SUCCESS: return "SUCCESS";
    case FetchActionsForTriggerEventResponseStatus::ERROR: return "ERROR";
    case FetchActionsForTriggerEventResponseStatus::INVALID_INPUT: return "INVALID_INPUT";
  }
  // An out-of-range value has an empty raw value.
  return {};
}

std::string_view rawValue(FetchActiveInAppPopUpResponseStatus status) {
  // As with the authenticate status, anything but SUCCESS reads as "ERROR".
  return status == FetchActiveInAppPopUpResponseStatus::SUCCESS ? "SUCCESS" : "ERROR";
}

std::string_view rawValue(FetchTriggerWatchEventsListResponseStatus status) {
  switch (status) {
    case FetchTriggerWatchEventsListResponseStatus::SUCCESS: return "SUCCESS";
    case FetchTriggerWatchEventsListResponseStatus::ERROR: return "ERROR";
    case FetchTriggerWatchEventsListResponseStatus::INVALID_INPUT: return "INVALID_INPUT";
  }
  return {};
}

// Each specialization must list every case of its enum. A case left out would never be parsed
// back, even though rawValue gives its text.
template <>
std::optional<AuthenticateResponseStatus> statusFromRawValue(std::string_view text) {
  return lookup(text, std::array{AuthenticateResponseStatus::Success, AuthenticateResponseStatus::Error});
}

template <>
std::optional<FetchActionsForTriggerEventResponseStatus> statusFromRawValue(std::string_view text) {
  using S = FetchActionsForTriggerEventResponseStatus;
  return lookup(text, std::array{S::SUCCESS, S::ERROR, S::INVALID_INPUT});
}

template <>
std::optional<FetchActiveInAppPopUpResponseStatus> statusFromRawValue(std::string_view text) {
  using S = FetchActiveInAppPopUpResponseStatus;
  return lookup(text, std::array{S::SUCCESS, S::ERROR});
}

template <>
std::optional<FetchTriggerWatchEventsListResponseStatus> statusFromRawValue(std::string_view text) {
  using S = FetchTriggerWatchEventsListResponseStatus;
  return lookup(text, std::array{S::SUCCESS, S::ERROR, S::INVALID_INPUT});
}

}  // namespace pulsegram
