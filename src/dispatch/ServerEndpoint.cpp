/*
 * Turns each endpoint case into its raw value, path and full URL through `kEndpointTable`, which
 * is indexed by case ordinal. It also keeps the process-wide table of base URLs behind `gMutex`.
 * `getAPIBaseURL` copies that table under the lock, then picks one entry by the organization id's
 * prefix, so `url()` always reflects the latest `setBaseURLs` or `resetBaseURLs`. `setBaseURLs`
 * installs a new table only after `validateBaseURLs` accepts every entry.
 */
#include "dispatch/ServerEndpoint.h"

#include <mutex>
#include <ostream>
#include <utility>

#include "platform/HttpClient.h"
#include "support/ReportingIdentity.h"

namespace pulsegram {
namespace {

constexpr const char* kProductionHost = "api.pulsegram.io";
constexpr const char* kAlternateProductionHost = "api-alt.pulsegram.io";
constexpr const char* kDevelopmentHost = "api.dev.pulsegram.io";
constexpr const char* kStagingHost = "api.stage.pulsegram.io";

std::mutex gMutex;  // guards the table of base URLs
BaseURLs& baseURLTable() {
  // Built from the defaults on first use and never deleted, so the table stays valid even for
  // calls made during static destruction at exit. Every access holds gMutex.
  static auto* table = new BaseURLs(defaultBaseURLs());
  return *table;
}

}  // namespace

const std::array<ServerEndpoint, ServerEndpoint::kCaseCount>& ServerEndpoint::allCases() {
  static constexpr std::array<ServerEndpoint, kCaseCount> kAll{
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
  return kAll;
}

// Linear scan over the cases; the match is exact, so "logEvents" finds logEvents while "logevents"
// finds none.
std::optional<ServerEndpoint> ServerEndpoint::fromRawValue(std::string_view rawValue) {
  for (ServerEndpoint service : allCases()) {
    if (service.rawValue() == rawValue) return service;
  }
  return std::nullopt;
}

std::string_view ServerEndpoint::rawValue() const {
  // The static_assert in the header makes the row index equal the ordinal; `at` throws
  // std::out_of_range if `case_` holds a value cast from outside the enum.
  return kEndpointTable.at(static_cast<std::size_t>(case_)).rawValue;
}

std::string_view ServerEndpoint::path() const {
  return kEndpointTable.at(static_cast<std::size_t>(case_)).path;
}

// No separator is added: base URLs end in "/" (validateBaseURLs enforces it), so a base ending in
// ".../sdk/v4/" plus "analytics/logevents" gives ".../sdk/v4/analytics/logevents".
std::string ServerEndpoint::url() const { return getAPIBaseURL() + std::string(path()); }

std::string ServerEndpoint::description() const {
  return "CodingKeys(stringValue: \"" + std::string(stringValue()) + "\", intValue: nil)";
}

std::ostream& operator<<(std::ostream& stream, ServerEndpoint service) {
  return stream << service.rawValue();
}

std::string ServerEndpoint::getAPIBaseURL() {
  // The table is copied under the lock and the lock is released before the organization id
  // provider is called, so that call never runs while gMutex is held.
  BaseURLs table;
  {
    std::lock_guard lock(gMutex);
    table = baseURLTable();
  }
  const auto organizationId = ReportingIdentity::shared().organizationId();
  if (!organizationId) return table.production;
  if (organizationId->starts_with("dev-")) return table.development;
  if (organizationId->starts_with("stage-")) return table.staging;
  if (organizationId->starts_with("tessaline-")) return table.alternateProduction;
  return table.production;
}

BaseURLs defaultBaseURLs() {
  return BaseURLs{
      std::string("https://") + kProductionHost + "/sdk/v4/",
      std::string("https://") + kAlternateProductionHost + "/sdk/v4/",
      std::string("https://") + kDevelopmentHost + "/sdk/v4/",
      std::string("https://") + kStagingHost + "/sdk/v3/",
  };
}

BaseURLs baseURLs() {
  std::lock_guard lock(gMutex);
  return baseURLTable();
}

Result<> validateBaseURLs(const BaseURLs& urls) {
  for (const std::string* url :
       {&urls.production, &urls.alternateProduction, &urls.development, &urls.staging}) {
    // Entries are checked in the order production, alternate, development, staging; the first
    // failure is returned and carries the failing URL.
    if (!url->ends_with('/')) {
      return platform::makeError(kBaseURLErrorDomain, 1, {{platform::kFailingURLStringKey, *url}},
                                 "A base URL must end with \"/\": " + *url);
    }
    if (auto checked = platform::HttpClient::checkURL(*url); !checked) return checked;
  }
  return {};
}

bool setBaseURLs(const BaseURLs& urls) {
  // Validation runs before the lock is taken; a rejected table leaves the installed one untouched.
  if (!validateBaseURLs(urls)) return false;
  std::lock_guard lock(gMutex);
  baseURLTable() = urls;
  return true;
}

void resetBaseURLs() {
  std::lock_guard lock(gMutex);
  baseURLTable() = defaultBaseURLs();
}

}  // namespace pulsegram
