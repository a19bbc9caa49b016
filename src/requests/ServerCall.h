#pragma once

// What the direct (unqueued) server calls share: reading their answers and the one way a call
// goes to the transport and back.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch/ServerApi.h"
#include "platform/Result.h"
#include "platform/Task.h"
#include "support/LibraryError.h"
#include "support/Logging.h"

namespace pulsegram {

/// The text under `key` when it is a string; any other type counts as absent.
inline std::optional<std::string> stringAt(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

/// The array under `key`; missing or of another type gives an empty one.
inline const nlohmann::json& arrayAt(const nlohmann::json& object, const char* key) {
  static const auto* empty = new nlohmann::json(nlohmann::json::array());
  auto found = object.find(key);
  return found != object.end() && found->is_array() ? *found : *empty;
}

/// The answer's status, or `ServerResultError::improperJSON` after the information line
/// `problem` + the whole answer, when "status" is missing or none of the status's texts.
template <class Status>
Result<Status, ServerResultError> statusOf(const nlohmann::json& parms, std::string_view problem) {
  std::optional<Status> status;
  if (parms.is_object()) {
    if (auto text = stringAt(parms, "status")) status = statusFromRawValue<Status>(*text);
  }
  if (status) return *status;
  RemoteLogger::information.log(std::string(problem) + textDescription(parms));
  return ServerResultError::improperJSON(parms);
}

/// Sends `params` to `api` and parses a 2xx answer with `Response::make`. Any other status is a
/// failed call (logged): its body is no answer to parse, whatever it holds. The task completes
/// on the transport's background queue: with the parsed answer, the transport's error, or the
/// parser's (as `libraryError`).
template <class Response>
platform::Task<std::shared_ptr<const Response>> callAndParse(ServerEndpoint api,
                                                             const nlohmann::json& params) {
  using Parsed = platform::Task<std::shared_ptr<const Response>>;
  return ServerApi::execute(api, params).continueWithSuccess([api](const ServerApi::Result& sent) -> Parsed {
    const auto& response = **sent.result();
    if (response.statusCode < 200 || response.statusCode >= 300) {
      const auto message =
          "The server answered with HTTP status " + std::to_string(response.statusCode) + ".";
      RemoteLogger::information.log("Service " + std::string(api.rawValue()) + " failed: " + message);
      return Parsed::fromError(platform::makeError(kHttpStatusErrorDomain, response.statusCode, {}, message));
    }
    auto parsed =
        Response::make(response.dictionary ? *response.dictionary : response.array.value_or(nullptr));
    if (!parsed) return Parsed::fromError(libraryError(parsed.error()));
    return Parsed::fromResult(std::make_shared<const Response>(std::move(*parsed)));
  });
}

}  // namespace pulsegram
