#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Result.h"

namespace pulsegram {

/// A server endpoint. Its raw value (also its coding-key string value) is what a stored request
/// keeps under "api"; equality and hashing go by it. A plain value, safe to share.
class ServerEndpoint {
 public:
  /// The endpoints in declaration order; the order is each case's ordinal.
  enum Case : int {
    logDeviceAttributes,
    logUserAttributes,
    logEvents,
    authenticateUser,
    authenticateClient,
    newDeviceToken,
    acknowledgePushNotification,
    fetchActiveinAppPopUp,
    fetchTriggerWatchEventsList,
    fetchActionsForTriggerEvent,
    fetchPendingActions,
  };
  static constexpr std::size_t kCaseCount = 11;

  constexpr ServerEndpoint(Case value) : case_(value) {}  // NOLINT: implicit by design

  /// Every endpoint, in declaration order.
  static const std::array<ServerEndpoint, kCaseCount>& allCases();

  /// The endpoint whose raw value is exactly `rawValue` (case-sensitive), or none.
  static std::optional<ServerEndpoint> fromRawValue(std::string_view rawValue);
  /// Coding-key construction: from a string as from a raw value; from an integer never.
  static std::optional<ServerEndpoint> fromStringValue(std::string_view stringValue) {
    return fromRawValue(stringValue);
  }
  static std::optional<ServerEndpoint> fromIntValue(int) { return std::nullopt; }

  constexpr Case value() const { return case_; }
  std::string_view rawValue() const;
  std::string_view stringValue() const { return rawValue(); }
  std::optional<int> intValue() const { return std::nullopt; }

  /// The path below the base URL, e.g. "analytics/logevents".
  std::string_view path() const;

  /// The base URL in force followed directly by `path()`. Reads the organization id through
  /// the installed provider on every call.
  std::string url() const;

  /// The coding-key description, e.g. `CodingKeys(stringValue: "logEvents", intValue: nil)`.
  std::string description() const;

  /// The base URL in force: chosen by the organization id's prefix ("dev-", "stage-",
  /// "tessaline-", case-sensitive) from the table of base URLs; production when absent or
  /// anything else.
  static std::string getAPIBaseURL();

  friend constexpr bool operator==(ServerEndpoint a, ServerEndpoint b) { return a.case_ == b.case_; }
  /// Writes the raw value.
  friend std::ostream& operator<<(std::ostream& stream, ServerEndpoint service);

 private:
  Case case_;
};

/// One row of the endpoint table.
struct EndpointRow {
  ServerEndpoint::Case value;
  std::string_view rawValue;  // what a stored request keeps under "api"
  std::string_view path;      // below a base URL
};

/// Every endpoint, in case order: the one table the library sends by and the development
/// collector routes by.
inline constexpr std::array<EndpointRow, ServerEndpoint::kCaseCount> kEndpointTable{{
    {ServerEndpoint::logDeviceAttributes, "logDeviceAttributes", "analytics/logdeviceattributes"},
    {ServerEndpoint::logUserAttributes, "logUserAttributes", "analytics/loguserattributes"},
    {ServerEndpoint::logEvents, "logEvents", "analytics/logevents"},
    {ServerEndpoint::authenticateUser, "authenticateUser", "analytics/authenticateuser"},
    {ServerEndpoint::authenticateClient, "authenticateClient", "analytics/authenticateclient"},
    {ServerEndpoint::newDeviceToken, "newDeviceToken", "analytics/newdevicetoken"},
    {ServerEndpoint::acknowledgePushNotification, "acknowledgePushNotification",
     "analytics/acknowledgepushnotification"},
    {ServerEndpoint::fetchActiveinAppPopUp, "fetchActiveinAppPopUp", "richpush/fetchActiveInAppPopUp"},
    {ServerEndpoint::fetchTriggerWatchEventsList, "fetchTriggerWatchEventsList",
     "analytics/fetch-trigger-watch-events-list"},
    {ServerEndpoint::fetchActionsForTriggerEvent, "fetchActionsForTriggerEvent",
     "analytics/fetch-actions-for-trigger-event"},
    {ServerEndpoint::fetchPendingActions, "fetchPendingActions", "analytics/fetch-pending-actions"},
}};

static_assert(
    [] {
      for (std::size_t i = 0; i < kEndpointTable.size(); ++i) {
        if (static_cast<std::size_t>(kEndpointTable[i].value) != i) return false;
      }
      return true;
    }(),
    "the endpoint table is indexed by case ordinal");

/// The four server environments' base URLs. Each is an https URL (or plain http to a loopback
/// host) ending in "/".
struct BaseURLs {
  std::string production;
  std::string alternateProduction;
  std::string development;
  std::string staging;

  friend bool operator==(const BaseURLs&, const BaseURLs&) = default;
};

/// Domain of the error for a base URL that doesn't end in "/" (code 1).
inline constexpr const char* kBaseURLErrorDomain = "Pulsegram.BaseURLError";

/// The library's own table of base URLs.
BaseURLs defaultBaseURLs();

/// The table in force. Thread-safe.
BaseURLs baseURLs();

/// Why `urls` can't be installed (a URL that doesn't end in "/", isn't https, or is plain http
/// to a host that isn't loopback), or none.
Result<> validateBaseURLs(const BaseURLs& urls);

/// Replaces the table of base URLs when every entry passes `validateBaseURLs`; otherwise
/// changes nothing and returns false. Thread-safe; affects URLs worked out afterwards.
[[nodiscard]] bool setBaseURLs(const BaseURLs& urls);

/// Restores the library's own table. Thread-safe.
void resetBaseURLs();

}  // namespace pulsegram

template <>
struct std::hash<pulsegram::ServerEndpoint> {
  std::size_t operator()(pulsegram::ServerEndpoint service) const noexcept {
    return std::hash<std::string_view>{}(service.rawValue());
  }
};
