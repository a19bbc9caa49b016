/*
 * Maps each RESTfulAPIService case to its raw value and path through kEndpointTable, and builds
 * full URLs from a process-wide table of base URLs, picked by the organization identity's prefix.
 * The table sits behind gMutex and starts from the defaults. It can be reset, or replaced only by
 * URLs that pass validateBaseURLs. Readers copy it under the lock, so each URL is built from one
 * consistent table.
 */
#include "dispatch/RESTfulAPIService.h"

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
// Built from the defaults on first use and never destroyed; every caller holds gMutex around each
// access.
BaseURLs& baseURLTable() {
  static auto* table = new BaseURLs(defaultBaseURLs());
  return *table;
}

}  // namespace

const std::array<RESTfulAPIService, RESTfulAPIService::kCaseCount>& RESTfulAPIService::allCases() {
  static constexpr std::array<RESTfulAPIService, kCaseCount> kAll{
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

// Linear search over allCases; text matching no case gives nullopt.
std::optional<RESTfulAPIService> RESTfulAPIService::fromRawValue(std::string_view rawValue) {
  for (RESTfulAPIService service : allCases()) {
    if (service.rawValue() == rawValue) return service;
  }
  return std::nullopt;
}

std::string_view RESTfulAPIService::rawValue() const {
  return kEndpointTable.at(static_cast<std::size_t>(case_)).rawValue;
}

std::string_view RESTfulAPIService::path() const {
  return kEndpointTable.at(static_cast<std::size_t>(case_)).path;
}

std::string RESTfulAPIService::url() const { return getAPIBaseURL() + std::string(path()); }

std::string RESTfulAPIService::description() const {
  return "CodingKeys(stringValue: \"" + std::string(stringValue()) + "\", intValue: nil)";
}

std::ostream& operator<<(std::ostream& stream, RESTfulAPIService service) {
  return stream << service.rawValue();
}

std::string RESTfulAPIService::getAPIBaseURL() {
  BaseURLs table;
  {
    std::lock_guard lock(gMutex);
    // Copies the table under the lock and chooses outside it, so the identity lookup never runs
    // while gMutex is held.
    table = baseURLTable();
  }
  const auto organizationId = ReportingIdentity::shared().organizationId();
  // No organization id, or one with no known prefix, gets production; for example "stage-42" gets
  // table.staging.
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
    // The first failing URL decides: one lacking a trailing slash gives domain error 1, otherwise
    // HttpClient's failed check is returned as it is.
    if (!url->ends_with('/')) {
      return platform::makeError(kBaseURLErrorDomain, 1, {{platform::kFailingURLStringKey, *url}},
                                 "A base URL must end with \"/\": " + *url);
    }
    if (auto checked = platform::HttpClient::checkURL(*url); !checked) return checked;
  }
  return {};
}

bool setBaseURLs(const BaseURLs& urls) {
  // Validation runs before locking, and a rejected table leaves the current one untouched.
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
