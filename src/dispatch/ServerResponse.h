#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace pulsegram {

/// A server answer whose body parsed as a JSON object or array. Immutable; shared between
/// threads as `std::shared_ptr<const ServerResponse>`.
class ServerResponse {
 public:
  /// `parsed` is the parsed `data` and must be a JSON object or array (anything else throws
  /// std::invalid_argument: the transport reports those as errors instead).
  ServerResponse(std::string body, nlohmann::json parsed, long status,
                 std::optional<std::string> retryAfterHeader = {});

  /// The raw response body.
  const std::string data;
  /// The parsed body when its top level is a JSON object.
  const std::optional<nlohmann::json> dictionary;
  /// The parsed body when its top level is a JSON array.
  const std::optional<nlohmann::json> array;
  /// The HTTP status. Any status counts as an answer; callers judge it themselves.
  const long statusCode;
  /// The response's Retry-After header, if any.
  const std::optional<std::string> retryAfter;

 private:
  using Parts = std::pair<std::optional<nlohmann::json>, std::optional<nlohmann::json>>;
  ServerResponse(std::string body, Parts parts, long status, std::optional<std::string> retryAfterHeader);
  static Parts split(nlohmann::json parsed);
};

}  // namespace pulsegram
