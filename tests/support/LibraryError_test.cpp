/*
 * Pins down the error values the library builds. libraryError gives code 1, with a failure reason
 * and an empty recovery suggestion as its only userInfo entries. bridgedError uses the qualified
 * type name as the domain, the case's position as the code, and carries no userInfo. Response
 * statuses convert to and from their raw strings only on an exact match.
 */
#include "support/LibraryError.h"

#include <gtest/gtest.h>

namespace pulsegram {
namespace {

using platform::kLocalizedFailureReasonKey;
using platform::kLocalizedRecoverySuggestionKey;

TEST(LibraryErrorTest, NsErrorHasSdkDomainCodeOneReasonAndEmptySuggestion) {
  auto error = libraryError(NotificationError::timeoutInRegisteringRemoteNotifications);
  EXPECT_EQ(error.domain, "Brindle SDK Domain");
  EXPECT_EQ(error.code, 1);
  // Exactly two entries exist: the failure reason and the recovery suggestion.
  EXPECT_EQ(error.userInfo.size(), 2u);
  EXPECT_EQ(error.userInfoValue(kLocalizedFailureReasonKey), "Registering remote notifications timed out.");
  EXPECT_EQ(error.userInfo.at(kLocalizedRecoverySuggestionKey), "");
}

TEST(LibraryErrorTest, EveryCaseHasItsReasonAndCodeOne) {
  struct Case {
    Error error;
    // The expected reason text, which also serves as the label when a check fails.
    const char* reason;
  };
  // Payloads are written into the reason: improperValue(5) gives "Improper value 5." and the
  // dictionary appears as compact JSON.
  const Case cases[] = {
      {libraryError(ClientError::clientNotInitialized), "Client Not Yet Initialized."},
      {libraryError(NotificationError::authorizationNotGranted),
       "The user did not grant authorization to display notifications."},
      {libraryError(NotificationError::authorizationDisabled),
       "The user has disabled authorization for notifications."},
      {libraryError(NotificationError::deviceTokenNotFound),
       "Device token not found while sending to server."},
      {libraryError(NotificationError::deviceTokenNotUpdatedToServer), "Device token not updated to server."},
      {libraryError(AttributeDataTypeError::invalidValueType), "Invalid Data Type Value."},
      {libraryError(ServerResultError::improperJSON("abc")), "Unexpected JSON: abc."},
      {libraryError(ServerResultError::improperValue(5)), "Improper value 5."},
      {libraryError(ServerResultError::nullTaskResultPayload({{"a", 1}})),
       "Null payload from request {\"a\":1}."},
      {libraryError(ServerResultError::genericError()), "Generic error."},
      {libraryError(ServerResultError::authenticationError()),
       "Authentication error, invalid response from refresh token API call."},
  };
  for (const auto& c : cases) {
    // Streaming the reason names the failing case in the test output.
    EXPECT_EQ(c.error.code, 1) << c.reason;
    EXPECT_EQ(c.error.userInfoValue(kLocalizedFailureReasonKey), c.reason);
  }
  // 67 is the length of the authentication reason checked above, so failureReason returns that
  // text with nothing added.
  EXPECT_EQ(failureReason(ServerResultError::authenticationError()).size(), 67u);
  // rfind with position 0 matches only at the start, so only this prefix of the reason is checked.
  EXPECT_EQ(failureReason(ServerResultError::mismatchingFiatCurrencyError()).rfind("The server return an", 0),
            0u);
}

TEST(LibraryErrorTest, BridgedFormUsesQualifiedTypeNameAndCasePosition) {
  auto token = bridgedError(NotificationError::deviceTokenNotUpdatedToServer);
  EXPECT_EQ(token.domain, "Pulsegram.NotificationError");
  // The code comes from the case's position within its enum, unlike libraryError, which always
  // gives 1.
  EXPECT_EQ(token.code, 4);
  EXPECT_TRUE(token.userInfo.empty());
  // The payload, here an integer, changes neither the domain nor the code.
  auto json = bridgedError(ServerResultError::improperJSON(1));
  EXPECT_EQ(json.domain, "Pulsegram.ServerResultError");
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(bridgedError(ClientError::clientNotInitialized).code, 0);
}

TEST(LibraryErrorTest, StatusConversionIsExactAndCaseSensitive) {
  EXPECT_EQ(statusFromRawValue<FetchActionsForTriggerEventResponseStatus>("SUCCESS"),
            FetchActionsForTriggerEventResponseStatus::SUCCESS);
  EXPECT_EQ(statusFromRawValue<FetchTriggerWatchEventsListResponseStatus>("INVALID_INPUT"),
            FetchTriggerWatchEventsListResponseStatus::INVALID_INPUT);
  // Lowercase, a trailing space, an empty string and mixed case are all rejected, so there is no
  // trimming or case folding.
  for (const char* text : {"success", "SUCCESS ", "", "Success"}) {
    EXPECT_FALSE(statusFromRawValue<FetchActiveInAppPopUpResponseStatus>(text)) << text;
  }
  // This status type uses mixed-case raw values, so "SUCCESS" fails here even though it matches
  // for the other types.
  EXPECT_EQ(statusFromRawValue<AuthenticateResponseStatus>("Success"), AuthenticateResponseStatus::Success);
  EXPECT_FALSE(statusFromRawValue<AuthenticateResponseStatus>("SUCCESS"));
  // rawValue gives the reverse mapping, returning the exact string that would parse back.
  EXPECT_EQ(rawValue(AuthenticateResponseStatus::Error), "Error");
  EXPECT_EQ(rawValue(FetchActionsForTriggerEventResponseStatus::INVALID_INPUT), "INVALID_INPUT");
}

}  // namespace
}  // namespace pulsegram
