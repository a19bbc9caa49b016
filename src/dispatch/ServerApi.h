#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "dispatch/ServerEndpoint.h"
#include "dispatch/ServerResponse.h"
#include "platform/HttpClient.h"
#include "platform/Task.h"

namespace pulsegram {

/// Domain of the error for a response body that isn't JSON.
inline constexpr const char* kResponseSerializationErrorDomain = "Pulsegram.ResponseSerializationError";
/// Its code: the body could not be parsed as JSON.
inline constexpr long kJSONSerializationFailed = 1;
/// Domain of the error for an answer whose HTTP status says it failed; the code is the status.
inline constexpr const char* kHttpStatusErrorDomain = "Pulsegram.HTTPStatus";

/// The library's door to its server: one POST with a JSON body per call, through the shared
/// HTTP client (`platform::HttpClient::shared()`, whose options set the time-outs).
class ServerApi {
 public:
  using Headers = std::map<std::string, std::string>;
  using Result = platform::Task<std::shared_ptr<const ServerResponse>>;

  /// Sends `params` as compact JSON (invalid UTF-8 replaced) to `api`'s URL. See `executeRaw`.
  static Result execute(ServerEndpoint api, const nlohmann::json& params, Headers headers = {});

  /// Sends `body` exactly as given to `api`'s URL. Never fails synchronously and never blocks;
  /// the task completes on the global background queue:
  /// - with a response for any HTTP status whose body is a JSON object or array;
  /// - faulted with `ServerResultError::improperJSON(value)` (bridged) for an empty body (value
  ///   null) or a top-level scalar;
  /// - faulted in `kResponseSerializationErrorDomain` for a body that isn't JSON;
  /// - faulted with the transport's error (`platform::kHttpClientErrorDomain`) otherwise.
  /// Every fault is also logged remotely as "Service <raw value> had an error.".
  static Result executeRaw(ServerEndpoint api, std::string body, Headers headers = {});
  /// The same with a body shared with the caller, never copied.
  static Result executeRaw(ServerEndpoint api, std::shared_ptr<const std::string> body, Headers headers = {});

  /// What `executeRaw` makes of an HTTP answer from `url`: the response, or the error it faults
  /// with (see there). Needs no network; never throws except std::bad_alloc.
  static std::variant<std::shared_ptr<const ServerResponse>, platform::Error> interpret(
      platform::HttpResponse response, const std::string& url);
};

}  // namespace pulsegram
